/*
 * Declares what the granite_speech_nar files share: the hyperparameters, the weight handles, the
 * model and session, the graph descriptors returned by the three builders, and the host helpers.
 * By their signatures, the encoder graph yields per-window ids and masses, which
 * collapse_bpe_window_ids turns into a draft, and add_insertion_slots spreads that draft between
 * eos slots. The projector graph turns the captured encoder layers into audio tokens. The forward
 * graph takes those tokens with the slots, and its arg-max ids, read back with read_ids, are
 * collapsed by collapse_drop_eos.
 */
#pragma once
// The granite_speech_nar family: the granite conformer with a mid-layer CTC, a BPE CTC head
// that pools the encoder output into windows and proposes a draft, a windowed query
// transformer that turns captured encoder layers into audio tokens, and one bidirectional pass
// of a Granite language model that rewrites the draft interleaved with end-of-sequence slots.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/audio_lm/decoder_weights.h"
#include "blocks/granite_conformer.h"
#include "text/tokenizer.h"
#include "weights/weights.h"

// Forward declarations keep the gguf and loader headers out of this header's includes.
struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::granite_nar {

inline constexpr const char* k_family = "granite_nar";
inline constexpr const char* k_default_variant = "granite-speech-nar";

// Hyperparameters are grouped by prefix: enc_ for the conformer and its CTC heads, prj_ for the
// windowed query transformer, and text_ for the language model. The scalar multipliers, token ids,
// front-end settings and CTC character list follow.
struct GraniteNarHParams {
    int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0,
            enc_output_dim = 0, bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, self_cond_layer = 0,
            enc_ff_mult = 0, enc_conv_kernel = 0, enc_conv_expansion = 0, enc_max_pos_emb = 0, enc_context_size = 0;
    std::vector<int32_t> layer_indices;
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0,
            prj_num_encoder_layers = 0, prj_block_size = 0, prj_downsample_rate = 0, prj_llm_dim = 0;
    float prj_layernorm_eps = 1e-6f;
    bool prj_attn_bias = true, prj_mlp_bias = true, scale_projected_embeddings = true;
    int32_t text_n_layers = 0, text_hidden = 0, text_intermediate = 0, text_n_heads = 0, text_n_kv_heads = 0,
            text_head_dim = 0;
    std::string text_hidden_act;
    float text_rms_norm_eps = 1e-6f, text_rope_theta = 10000.0f;
    int32_t text_max_positions = 0;
    bool text_tie_embeddings = true;
    int32_t text_vocab_size = 0;
    float embedding_multiplier = 1.0f, logits_scaling = 1.0f, attention_multiplier = 1.0f, residual_multiplier = 1.0f;
    int32_t bos_id = -1, eos_id = -1, pad_id = 0;
    std::string fe_type;
    int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
    std::string window, normalize, pad_mode, mel_norm;
    std::vector<std::string> ctc_chars;
};

// One query-transformer block, holding normalisation weight and bias pairs before attention and
// before the two-layer MLP, plus query, key, value and output projections that each carry a bias.
// The fields have no initialisers, so they are indeterminate until bound.
struct ProjBlock {
    ggml_tensor *norm_attn_w, *norm_attn_b, *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b;
    ggml_tensor *norm_ffn_w, *norm_ffn_b, *fc1_w, *fc1_b, *fc2_w, *fc2_b;
};

// The causal-LM block without query/key norms; gate and up stay apart (the pass is run once).
using DecBlock = audio_lm::DecBlock;

// Tensor handles for the encoder (input, CTC, bypass, BPE head and conformer blocks), the
// projector (per-layer norms, layer projection, output norm and linear, query, window positions
// and blocks) and the language model (embeddings, decoder blocks and final norm). Every pointer
// starts null.
struct GraniteNarWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr, *bypass_w = nullptr,
                *bypass_b = nullptr, *bpe_w = nullptr, *bpe_b = nullptr;
    std::vector<granite_conformer::BlockWeights> enc_blocks;
    std::vector<ggml_tensor*> layer_norm_w, layer_norm_b;
    ggml_tensor *layer_proj_w = nullptr, *layer_proj_b = nullptr, *out_norm_w = nullptr, *out_norm_b = nullptr,
                *out_linear_w = nullptr, *out_linear_b = nullptr, *query = nullptr, *window_positions = nullptr;
    std::vector<ProjBlock> proj_blocks;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

class GraniteNarModel : public transcribe_model {
public:
    ~GraniteNarModel() override;
    // Returns a pointer into the model itself, which stays valid for as long as the model lives.
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    GraniteNarHParams hparams;
    GraniteNarWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    // Optional, so a model object can exist before its front end is built.
    std::optional<MelFrontend> frontend;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
};

// Host buffers held by the session for the stacked mel, the captured encoder layers and the audio
// tokens, with their frame and audio-token counts. Flash attention starts off for the encoder and
// on for the decoder.
struct GraniteNarSession : transcribe_session {
    std::vector<float> mel;
    std::vector<float> enc_layers;
    std::vector<float> audio;
    int32_t n_frames = 0;
    int32_t n_audio = 0;
    bool flash_enc = false;
    bool flash_dec = true;
};

// ---- load ---------------------------------------------------------------------------------
transcribe_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp);
transcribe_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w);
int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp);
void apply_family_invariants(transcribe_model& model);

// ---- graphs -------------------------------------------------------------------------------
struct EncoderGraph : granite_conformer::EncoderInputs {
    ggml_tensor *cat_out = nullptr, *ctc_logits = nullptr, *blank_probs = nullptr, *window_mass = nullptr;
    std::vector<ggml_tensor*> window_ids; // I32 arg-max per window, in chunks of at most 256 windows
    int32_t n_windows = 0;
    ggml_cgraph* graph = nullptr;
    std::vector<std::pair<std::string, ggml_tensor*>> dumps;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int frames,
                                 bool flash);

struct ProjectorGraph {
    ggml_tensor *enc_in = nullptr, *pad = nullptr, *output = nullptr, *qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_windows = 0, n_tokens = 0, pad_len = 0;
};
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int frames);

struct ForwardGraph {
    ggml_tensor *audio_in = nullptr, *text_ids = nullptr, *positions = nullptr, *logits = nullptr,
                *flat_embeds = nullptr;
    std::vector<ggml_tensor*> argmax; // I32 per chunk of at most 256 slots
    ggml_cgraph* graph = nullptr;
    int32_t n_audio = 0, n_text = 0, n_total = 0;
};
ForwardGraph build_forward_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int n_audio,
                                 int n_text, bool flash, bool full_logits);

// Inputs of the allocated graphs: the stacked mel with the relative positions and block masks;
// the encoder layers; the audio tokens, the slot ids and their positions.
void set_encoder_inputs(const EncoderGraph& g, const GraniteNarHParams& hp, const std::vector<float>& mel);
void set_projector_inputs(const ProjectorGraph& g, const std::vector<float>& enc_layers);
void set_forward_inputs(const ForwardGraph& g, const std::vector<float>& audio, const std::vector<int32_t>& slots);
// The I32 contents of the computed parts, in order.
std::vector<int32_t> read_ids(const std::vector<ggml_tensor*>& parts);

// ---- host decoding ------------------------------------------------------------------------
bool collapse_bpe_window_ids(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank,
                             std::vector<int32_t>& draft);
void add_insertion_slots(const std::vector<int32_t>& draft, int32_t eos, std::vector<int32_t>& slots);
void collapse_drop_eos(const std::vector<int32_t>& ids, int32_t eos, std::vector<int32_t>& out);
void argmax_collapse_drop_eos(const float* logits, int vocab, int positions, int32_t eos, std::vector<int32_t>& out);

// ---- slots --------------------------------------------------------------------------------
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);

} // namespace transcribe::granite_nar
