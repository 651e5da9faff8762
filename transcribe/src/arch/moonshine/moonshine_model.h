/*
 * Declares the family's hyper-parameters, weight records, K/V cache, model and session types, and
 * its entry points. load reads and validates MoonshineHParams from file keys, then binds
 * MoonshineWeights whose tensors live in the model's weight context. A session holds a
 * MoonshineKvCache whose four flat tensors are filled by kv_cache_init or kv_cache_init_batched
 * and released by free(). The helpers for optional and array keys are shared with the streaming
 * family, which passes its own family name into the log lines.
 */
#pragma once
// The moonshine family: an encoder-decoder on raw 16 kHz samples (convolutional stem,
// rotary transformer encoder, cached transformer decoder with a tied head).
#include <cstdint>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "api/model.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
struct Arch;
} // namespace transcribe

namespace transcribe::moonshine {

// Starts log lines and is the default family argument of the cache initialisers.
inline constexpr const char* k_family = "moonshine";
// Bit index that apply_family_invariants sets in the model's feature mask.
inline constexpr int k_feature_bit = 3;

// Upper bounds on sizes read from a model file: they keep graph and cache sizes, and the
// products computed from them, far from overflow on a hostile file.
inline constexpr int k_max_positions = 1 << 16;
// check_bounds compares layer counts, positions, kernel sizes, strides and the head padding
// multiple against these limits.
inline constexpr int k_max_kernel = 1 << 16;
inline constexpr int k_max_stride = 1 << 12;
inline constexpr int k_max_pad_multiple = 1024;
inline constexpr int k_max_layers = 1024;

// Defaults of the optional keys mirror those passed in read_keys; token ids of -1 mean unset, and
// check rejects them.
struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    // Defaults to enc_n_heads when the key is absent; dec_n_kv_heads does the same with
    // dec_n_heads.
    int32_t enc_n_kv_heads = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    // Must lie in (0, 1] after check; NaN is refused.
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    // 0 means no padding; accepted only within [0, k_max_pad_multiple].
    int32_t pad_head_dim_to_multiple_of = 0;
    // After check each of the three arrays has exactly three entries, and channels 0 and 2 equal
    // enc_d_model.
    std::vector<int32_t> conv_stem_channels;
    std::vector<int32_t> conv_stem_kernel_sizes;
    std::vector<int32_t> conv_stem_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// One encoder block; the streaming family uses the same record with an attention narrower than
// the model (q, k, v [model, attention], out [attention, model]).
struct MoonshineEncBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineDecBlock {
    ggml_tensor* norm_self = nullptr;
    ggml_tensor* self_attn_q = nullptr;
    ggml_tensor* self_attn_k = nullptr;
    ggml_tensor* self_attn_v = nullptr;
    ggml_tensor* self_attn_out = nullptr;
    ggml_tensor* norm_cross = nullptr;
    ggml_tensor* cross_attn_q = nullptr;
    ggml_tensor* cross_attn_k = nullptr;
    ggml_tensor* cross_attn_v = nullptr;
    ggml_tensor* cross_attn_out = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineWeights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* enc_final_norm = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    // Also serves as the output head, since check refuses files with tie_word_embeddings=false.
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_final_norm = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
};

// Self and cross K/V of every decoder layer (and sequence); rows of D values, head-major.
struct MoonshineKvCache {
    // Flat 1-D tensors; each self tensor holds n_ctx * d * n_layers values, times n_batch when
    // batched.
    ggml_tensor* self_k = nullptr;
    ggml_tensor* self_v = nullptr;
    // Each cross tensor holds n_cross * d * n_layers values, times n_batch when batched.
    ggml_tensor* cross_k = nullptr;
    ggml_tensor* cross_v = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    int32_t n_ctx = 0;
    int32_t head = 0;
    int32_t n_used = 0;
    int32_t n_cross = 0;
    // Greater than 1 only after kv_cache_init_batched with n_batch above 1.
    int32_t n_batch = 1;
    // Cleared by both initialisers and by free().
    bool cross_ready = false;

    // Frees the buffer and context and resets the counters; safe to call more than once.
    void free();
};

// The destructor releases weight_ctx, storage and plan together.
class MoonshineModel : public transcribe_model {
public:
    ~MoonshineModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    MoonshineHParams hparams;
    MoonshineWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
};

struct MoonshineSession : transcribe_session {
    ~MoonshineSession() override;

    std::vector<float> enc_host;
    int32_t t_enc = 0;
    MoonshineKvCache kv;
    bool flash_enc = true;
    bool flash_dec = true;
};

// ---- hyper-parameters, weights, cache -------------------------------------------------

transcribe_status read_optional_u32_kv(const gguf_context* ctx, const char* key, const char* family, int32_t def,
                                       int32_t& out);
transcribe_status read_optional_f32_kv(const gguf_context* ctx, const char* key, const char* family, float def,
                                       float& out);
transcribe_status read_required_u32_array_kv(const gguf_context* ctx, const char* key, const char* family,
                                             std::vector<int32_t>& out);
transcribe_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp);
transcribe_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w);
void apply_family_invariants(transcribe_model& model);

// `family` starts the log lines (the streaming family shares this cache).
bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d, int n_layers,
                   int type, const char* family = k_family);
// Falls back to kv_cache_init when n_batch is 1 or less, and logs nothing if its own allocation
// fails.
bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d,
                           int n_layers, int n_batch, int type, const char* family = k_family);
// Replaces the session's scratch context by a no-allocation one of `bytes`.
bool ensure_compute_ctx(transcribe::SessionCore& session, size_t bytes);
// F16 for TRANSCRIBE_KV_F16, F32 otherwise.
int kv_element_type(int32_t kv_type);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

} // namespace transcribe::moonshine
