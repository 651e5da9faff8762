#pragma once
// The canary_qwen audio-language model: a FastConformer encoder whose frames are projected
// into the embedding width of a Qwen-style causal language model, which reads them in place
// of placeholder tokens inside a chat prompt and writes the transcript greedily.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/arch.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/audio_lm/decoder_weights.h"
#include "blocks/causal_lm.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/fastconformer.h"
#include "blocks/kv_cache.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "weights/frontend_keys.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe::canary_qwen {

constexpr const char* k_family = "canary_qwen";
constexpr const char* k_default_variant = "canary-qwen-2.5b";
constexpr int32_t k_prompt_reserve = 32;
constexpr int32_t k_generation_reserve = 256;
// Positions of the single-run cache made with the session.
constexpr int32_t k_initial_cache = 2048;

struct CanaryQwenHParams {
    fastconformer::EncoderHParams encoder; // n_layers .. pos_emb_max_len from the file
    int32_t output_dim = 0;
    int32_t audio_locator_id = -1;
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_max_positions = 0;
    int32_t dec_vocab_size = 0;
    float dec_rms_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    bool dec_tie_embeddings = true;
    int32_t n_vocab = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    FrontendKeys fe; // "stt.frontend.*"
};

struct CanaryQwenWeights {
    fastconformer::EncoderWeights enc; // pre-encode stack and blocks (EncBlockSlots)
    ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
    ggml_tensor* token_embd = nullptr;
    std::vector<audio_lm::DecBlock> dec_blocks; // with query/key norms; gate and up packed at load
    ggml_tensor* output_norm = nullptr;
};

// "<|im_start|>", "<|im_end|>", "user", "assistant".
struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// A ggml context and the back-end buffer holding its tensors.
struct OwnedTensors {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    void free();
};

class CanaryQwenModel : public transcribe_model {
public:
    CanaryQwenModel();
    ~CanaryQwenModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    OwnedTensors folded_bn, promoted_conv, promoted_linear;
    causal_lm::PackedGateUpHandles packed;
    std::optional<MelFrontend> mel;
    std::vector<int32_t> prompt_prefix;
    std::vector<int32_t> prompt_suffix;
    ChatTokens chat;
};

class CanaryQwenSession : public transcribe_session {
public:
    ~CanaryQwenSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    std::vector<float> mel;
    std::vector<float> relpos;
    std::vector<float> inv_freq;
    std::vector<float> audio_emb;
    bool flash_enc = false;
    bool flash_dec = true;
    // The tokens the last single run generated, for inspection.
    std::vector<int32_t> last_tokens;
};

// Slots of the dispatch table.
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

void apply_family_invariants(CanaryQwenModel& model);
transcribe_status read_canary_qwen_hparams(const gguf_context* ctx, CanaryQwenHParams& hp);
transcribe_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w);
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp);
void fill_decoder_budget(const CanaryQwenHParams& hp, DecoderProfile& budget);

// Load-time rewrites of the bound weights (batch-norm folding, F32 copies).
transcribe_status fuse_batch_norm(CanaryQwenModel& m);
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel& m);
transcribe_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel& m);

inline int kv_cache_type(int32_t kv_option) { return kv_option == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

} // namespace transcribe::canary_qwen
