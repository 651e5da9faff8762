#pragma once
// The streaming voxtral model: a causal log-mel embedder and sliding-window encoder, a projector
// that stacks encoder frames into decoder-width audio tokens, and a causal language model that
// reads one audio token per position, with a feed-forward norm scaled by the stream's delay.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/kv_cache.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

struct gguf_context;

// Stream-parameter extension of this family (kind "VRST", slot TRANSCRIBE_EXT_SLOT_STREAM).
struct transcribe_voxtral_realtime_stream_ext {
    uint64_t struct_size; // 24
    uint32_t kind;
    uint32_t reserved;
    int32_t num_delay_tokens;    // -1: the model's default; else 1..15 or 30
    int32_t process_interval_ms; // -1: 1000 ms; 0: a step on every feed
};

namespace transcribe::voxtral_realtime {

constexpr const char* k_family = "voxtral_realtime";
constexpr const char* k_default_variant = "voxtral-mini-4b-realtime-2602";
// Silent audio tokens in front of every utterance, held by the prompt.
constexpr int32_t k_left_pad_tokens = 32;
// The teacher-forced dump pass fills the rows past the transcript with this id when no other is set.
constexpr int32_t k_dump_filler_id = 11;
// Audio tokens the decoder trails the audio by in a single run.
constexpr int32_t k_run_delay = 30;
constexpr int32_t k_default_pad_id = 32;
// Positions of the single-run cache made with the session; it grows on demand.
constexpr int32_t k_initial_cache = 2048;
// Stream-parameter extension kind "VRST".
constexpr uint32_t k_stream_ext_kind = uint32_t('V') | uint32_t('R') << 8 | uint32_t('S') << 16 | uint32_t('T') << 24;

struct HParams {
    int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
    int32_t enc_ffn_dim = 0, enc_num_mel_bins = 0, enc_max_positions = 0, enc_sliding_window = 0;
    float enc_rope_theta = 0.0f, enc_rms_eps = 0.0f;
    std::string enc_hidden_act;
    int32_t proj_downsample = 0, proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t audio_length_per_tok = 0;
    int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_eps = 0.0f, dec_rope_theta = 0.0f;
    int32_t dec_sliding_window = 0, dec_max_positions = 0;
    bool dec_tie_embeddings = true;
    int32_t dec_vocab_size = 0;
    int32_t default_delay_tokens = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0, ada_hidden = 0;
    int32_t streaming_pad_id = k_default_pad_id;
    FrontendKeys fe; // "stt.frontend.*"
    float fe_log_mel_max = 0.0f;
    // From the tokenizer.
    int32_t bos_id = -1, eos_id = -1, n_vocab = 0;
    // Token fed after the transcript by the teacher-forced dump pass; -1 picks k_dump_filler_id.
    int32_t debug_token_id = -1;
};

struct EncBlock {
    ggml_tensor *norm_attn = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr,
                *v_b = nullptr, *out_w = nullptr, *out_b = nullptr, *norm_ffn = nullptr, *gate = nullptr,
                *up = nullptr, *down = nullptr, *down_b = nullptr;
    ggml_tensor* unused = nullptr;
};

struct DecBlock {
    ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
    ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
    ggml_tensor* gate_up = nullptr; // packed at load
    ggml_tensor *ada1 = nullptr, *ada2 = nullptr;
};

struct Weights {
    ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
    ggml_tensor* final_norm = nullptr;
    std::vector<EncBlock> enc_blocks;
    ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<DecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
    ggml_tensor* inv_freq = nullptr;
};

class Model : public transcribe_model {
public:
    Model();
    ~Model() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    HParams hparams;
    Weights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles packed;
    std::optional<MelFrontend> mel;
    int32_t bos_id = -1, pad_id = -1, eos_id = -1;
    int32_t left_pad_tokens = k_left_pad_tokens;
};

// The delay-dependent feed-forward norm weights of every decoder layer.
struct AdaScales {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* scale_all = nullptr; // F32 {H, decoder layers}
    int32_t delay = -1;
    void free();
};

// What a stream carries between steps.
struct StreamState {
    std::vector<float> pcm; // received samples not yet dropped
    int32_t delay = -1;
    int32_t interval_ms = 1000;
    int64_t len_at_step = 0;
    causal_lm::KvCache enc_ring;
    int32_t ring_fill = 0;
    int64_t ring_base = 0;   // absolute encoder frame in slot 0
    int64_t frames_done = 0; // encoder frames processed
    std::vector<float> conv0_cache; // last two mel frames, frame after frame
    std::vector<float> conv1_cache; // last first-convolution output frame
    int64_t mel_consumed = 0;
    int64_t samples_dropped = 0;
    int64_t tokens_dropped = 0;
    std::vector<float> emb; // audio tokens from tokens_dropped on, rows of H
    int64_t tokens_produced = 0;
    bool prefilled = false;
    int32_t cur = 0;
    int32_t last = 0;
    bool eos = false;
    bool warned = false;
    std::vector<int32_t> tokens;
    int64_t final_tokens = -1;
    int32_t ring_len = 0; // decoder ring R
    // With dumps on: the prefill's logits and those at decoder position T + 7.
    std::vector<float> prefill_logits, gen8_logits;
    // Stage times of the stream, microseconds.
    int64_t t_mel_us = 0, t_conv_us = 0, t_enc_us = 0, t_enc_compute_us = 0, t_dec_us = 0;
};

class Session : public transcribe_session {
public:
    ~Session() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_ctx = 0;
    std::vector<float> mel;
    std::vector<float> audio_emb; // audio tokens x H
    AdaScales ada;
    bool flash_enc = true;
    bool flash_dec = true;
    // The tokens the last single run generated, for inspection.
    std::vector<int32_t> last_tokens;
    StreamState stream;
};

// Slots of the dispatch table.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);

void apply_family_invariants(Model& model);
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w);

// Cache element type of a session's K/V option: F32 for option 1, else F16.
inline int kv_cache_type(int32_t kv_option) { return kv_option == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

} // namespace transcribe::voxtral_realtime
