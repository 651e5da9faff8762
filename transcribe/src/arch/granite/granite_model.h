/*
 * Ties the granite family's pieces together. read_granite_hparams fills GraniteHParams from GGUF
 * keys, and build_granite_weights fills GraniteWeights from those sizes. GraniteModel then owns
 * the tokenizer, weights, backend resources, mel frontend and chat token ids. GraniteSession holds
 * one run's buffers: stacked mel, projected audio features and the KV caches for the single and
 * batched paths. encode_utterance writes the encoder output that project_utterance turns into
 * audio features. The prefill graph splices those features between prompt token rows. The step
 * graphs then advance one token at a time against the same KV cache.
 */
#pragma once
// The granite_speech family: stacked log-mel frames, the granite conformer with an
// intermediate CTC, a windowed Q-Former that turns each window of encoder frames into a few
// audio tokens, and a Granite language model that reads them inside a chat prompt. The task
// (transcription, translation, word times, speaker turns) is chosen by the prompt.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/audio_lm/decoder_weights.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_decoder.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/granite_conformer.h"
#include "blocks/kv_cache.h"
#include "text/tokenizer.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

// These are forward declarations only, so this header does not pull in the GGUF or loader headers.
struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::granite {

inline constexpr const char* k_family = "granite";

// The prefixes group the fields by stage: enc_ is the conformer encoder, prj_ the Q-Former
// projector, dec_ the language model. Integer sizes default to 0 and ids to -1 until
// read_granite_hparams sets them.
struct GraniteHParams {
    std::string variant;
    int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0,
            enc_output_dim = 0, enc_ff_mult = 0, enc_conv_kernel = 0, enc_conv_expansion = 0, enc_max_pos_emb = 0,
            enc_context_size = 0;
    // These are 1-based encoder layer numbers whose outputs are captured and concatenated, in list
    // order, ahead of the last block's output along the feature axis. With {3, 6} and enc_hidden
    // 1024, the encoder output is 3 × 1024 = 3072 wide. The projector reads its input as
    // prj_encoder_hidden wide.
    std::vector<int32_t> cat_hidden_layers;
    int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden = 0,
            prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 1e-12f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
            dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 1e-6f, dec_rope_theta = 10000.0f;
    int32_t dec_max_positions = 0;
    bool dec_tie_embeddings = false;
    int32_t dec_vocab_size = 0;
    // The decoder graphs scale embeddings by embedding_multiplier after the audio rows are spliced
    // in, so audio rows are scaled too. attention_multiplier and residual_multiplier become the
    // block's attention and residual scales. Logits are divided by logits_scaling only when it is
    // positive and not 1.
    float embedding_multiplier = 1.0f, logits_scaling = 1.0f, attention_multiplier = 1.0f, residual_multiplier = 1.0f;
    int32_t audio_token_id = 0;
    // The projector cuts encoder frames into windows of window_size and gives each window
    // window_size / downsample_rate queries. For example, window 15 with rate 5 gives 3 audio
    // tokens per window.
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    int32_t bos_id = -1, eos_id = -1, pad_id = -1, tokenizer_vocab = 0;
    FrontendKeys fe; // "stt.frontend.*"
};

// One Q-Former layer has three parts: self-attention among the queries (sa_), cross-attention from
// the queries to the window's encoder frames (ca_), and an up/down feed-forward. Each part adds
// its residual and then applies its own layer norm.
struct ProjBlock {
    ggml_tensor *sa_q_w, *sa_q_b, *sa_k_w, *sa_k_b, *sa_v_w, *sa_v_b, *sa_o_w, *sa_o_b, *norm_sa_w, *norm_sa_b;
    ggml_tensor *ca_q_w, *ca_q_b, *ca_k_w, *ca_k_b, *ca_v_w, *ca_v_b, *ca_o_w, *ca_o_b, *norm_ca_w, *norm_ca_b;
    ggml_tensor *up_w, *up_b, *down_w, *down_b, *norm_ffn_w, *norm_ffn_b;
};

// The causal-LM block without query/key norms; gate and up are packed at load.
using DecBlock = audio_lm::DecBlock;

// input_w/input_b project the stacked mel to the encoder width. ctc_ and bypass_ feed the
// self-conditioning step after the middle encoder block. query is the learned Q-Former query,
// normalized by final_norm_w/final_norm_b, and proj_w/proj_b map Q-Former outputs to audio tokens.
struct GraniteWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr, *bypass_w = nullptr,
                *bypass_b = nullptr;
    std::vector<granite_conformer::BlockWeights> enc_blocks;
    ggml_tensor *query = nullptr, *proj_w = nullptr, *proj_b = nullptr, *final_norm_w = nullptr, *final_norm_b = nullptr;
    std::vector<ProjBlock> proj_blocks;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* output = nullptr; // null when tied to the embeddings
};

// Ids of the chat pieces; -1 when absent.
struct ChatTokens {
    // resolve_chat_tokens fills these from the tokenizer; any piece it cannot find stays -1.
    int32_t audio = -1, end_of_text = -1, pad = -1, start_of_role = -1, end_of_role = -1;
};

// Model state shared by every session. Sessions read the weights, hyperparameters and tokenizer
// through it; tokenizer() hands out a pointer to the owned tok member.
class GraniteModel : public transcribe_model {
public:
    ~GraniteModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    GraniteHParams hparams;
    GraniteWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    causal_lm::PackedGateUpHandles gate_up;
    std::optional<MelFrontend> frontend;
    std::string chat_template;
    ChatTokens chat;
    double ms_per_audio_token = 0.0;
};

// Per-session state: mel holds the stacked frames for the encoder. audio_features holds
// n_audio_tokens projected rows, which go into a prefill graph's audio input. flash_enc and
// flash_dec choose flash attention per stage.
struct GraniteSession : transcribe_session {
    std::vector<float> mel;
    std::vector<float> audio_features;
    int32_t n_audio_tokens = 0;
    bool flash_enc = false;
    bool flash_dec = true;
    causal_lm::KvCache kv;
    // The batched graph builders use this cache only with flash attention. Its n_batch must equal
    // the batch being run, and its n_ctx must cover the prompt or step length.
    causal_lm::KvCache kv_batched;
};

// ---- load ---------------------------------------------------------------------------------
transcribe_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp);
transcribe_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w);
transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat);
int64_t granite_max_audio_ms(const GraniteHParams& hp);
// Encoder frames per audio token group: window / downsample, or 0 when the keys give none.
int32_t window_ratio(const GraniteHParams& hp);

// ---- graphs -------------------------------------------------------------------------------
struct EncoderGraph : granite_conformer::EncoderInputs {
    // output is the captured layers followed by the last block, concatenated along features. dumps
    // lists debug tensors that get their own forward expansion.
    ggml_tensor* output = nullptr;
    ggml_cgraph* graph = nullptr;
    std::vector<std::pair<std::string, ggml_tensor*>> dumps;
};
// graph stays null if a block fails or the graph cannot be allocated.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int frames);

struct ProjectorGraph {
    ggml_tensor *enc_in = nullptr, *pad = nullptr, *output = nullptr, *qformer_out = nullptr;
    ggml_cgraph* graph = nullptr;
    // n_windows = ceil(frames / window_size). pad_len is the number of extra frames that complete
    // the last window, and n_tokens = queries per window × n_windows. For 100 frames, window 15
    // and rate 5, that gives 7 windows, 5 pad frames and 21 tokens.
    int32_t n_windows = 0, n_tokens = 0, pad_len = 0;
};
ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int frames);

struct PrefillGraph {
    // ids covers all n_prompt positions, while audio holds n_audio rows that replace positions
    // prefix through prefix + n_audio - 1. mask is an n_prompt × n_prompt F16 input the caller
    // fills.
    ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *mask = nullptr, *logits = nullptr;
    std::vector<std::pair<std::string, ggml_tensor*>> dumps;
    ggml_cgraph* graph = nullptr;
};
// The prompt length must equal prefix + n_audio + suffix, and the cache's n_ctx must be at least
// that. Otherwise the graph comes back with a null graph pointer.
PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                 const causal_lm::KvCache& kv, int n_prompt, int n_audio, int prefix, int suffix,
                                 bool flash);

struct StepGraph {
    // One token per step. kv_idx is the cache slot the step writes, mask spans n_kv cached
    // entries, and argmax is the only output, so decoding here is greedy.
    ggml_tensor *id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr, *argmax = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
};
StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const causal_lm::KvCache& kv, int n_kv, bool flash);

// Batched forms (flash attention only): one padded prefill of every utterance's prompt with its
// audio rows selected in, and one step that advances every utterance by a token.
causal_lm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                           const GraniteHParams& hp, const causal_lm::KvCache& kv,
                                                           int n_prompt, int n_audio_max, int n_batch, bool flash);
// Like the single step, but for every utterance of a batch at once. Without flash, or with a cache
// built for another batch size, it returns an empty graph.
causal_lm::StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                     const GraniteHParams& hp, const causal_lm::KvCache& kv, int n_kv,
                                                     int n_batch, bool flash);

// ---- per-utterance stages shared by the single and batched runs (`tag` begins their lines) ----
// Encoder over the session's stacked mel; the output (captures, then the last block) to enc_out.
transcribe_status encode_utterance(GraniteSession& s, const GraniteModel& m, int frames, const char* tag,
                                   std::vector<float>& enc_out);
// Q-Former over enc_out; the audio tokens to the session's audio features and count.
transcribe_status project_utterance(GraniteSession& s, const GraniteModel& m, const std::vector<float>& enc_out,
                                    int frames, const char* tag);

// ---- prompts and results ------------------------------------------------------------------
bool diarize_requested(const transcribe_model* model, const transcribe_run_params* params);
transcribe_status run_validate(const transcribe_session* session, const transcribe_run_params* params);
transcribe_status build_granite_affixes(const GraniteModel& m, const transcribe_run_params* params, int budget,
                                        std::vector<int32_t>& prefix, std::vector<int32_t>& suffix, int* n_vocab_tokens);
int32_t granite_predicted_tokens(const GraniteModel& m, const transcribe_run_params* params, int n_audio);

// The text and timing lists finalize_granite_result builds from the decoded string, with speaker
// segments when turns are split.
struct ParsedResult {
    std::string text;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::vector<SpeakerSegmentEntry> speaker_segments;
    int32_t timestamps = 0;
};
std::string parse_granite_word_timestamps(const std::string& text, int64_t audio_ms,
                                          std::vector<transcribe_session::WordEntry>& words,
                                          std::vector<transcribe_session::SegmentEntry>& segments);
bool split_speaker_turns(const std::string& text, std::vector<transcribe_session::SegmentEntry>& segments,
                         std::vector<SpeakerSegmentEntry>& speakers, std::string& text_out);
ParsedResult finalize_granite_result(const GraniteModel& m, const transcribe_run_params* params,
                                     const std::string& decoded, int64_t audio_ms);

// ---- slots --------------------------------------------------------------------------------
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params);

} // namespace transcribe::granite
