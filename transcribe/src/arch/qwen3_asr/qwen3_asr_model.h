#pragma once
// The qwen3_asr family: a chunked convolution-plus-Transformer audio encoder whose vectors take
// the place of placeholder tokens in a chat prompt, continued greedily by a Qwen3-style causal
// language model (the shared causal-LM blocks).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "blocks/audio_lm/audio_lm_model.h"
#include "blocks/audio_lm/decoder_weights.h"
#include "blocks/audio_lm/encoder_block.h"
#include "blocks/audio_lm/load_steps.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/causal_lm_gate_up.h"
#include "blocks/kv_cache.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
struct Arch;
} // namespace transcribe

namespace transcribe::qwen3_asr {

extern const Arch arch;

inline constexpr const char* k_family = "qwen3_asr";
inline constexpr const char* k_default_variant = "qwen3-asr";
// Prompt tokens around the audio and the system turn, and the tokens kept for the answer.
inline constexpr int k_fixed_prompt_tokens = 15;
inline constexpr int k_answer_reserve = 256;
inline constexpr int k_prompt_reserve = k_fixed_prompt_tokens + k_answer_reserve; // 271

// The decoder keys live in the shared base.
struct QwenAsrHParams : audio_lm::DecoderKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;
    int32_t dec_rope_mrope_section_t = 0;
    int32_t dec_rope_mrope_section_h = 0;
    int32_t dec_rope_mrope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    int32_t eos_token_id = -1;
    FrontendKeys fe; // "stt.frontend.*"
};

struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1;
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

using QwenAsrEncBlock = audio_lm::EncBlock;

using QwenAsrDecBlock = audio_lm::DecBlock;

struct QwenAsrWeights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_out_w = nullptr;
    std::vector<QwenAsrEncBlock> enc_blocks;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj1_b = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* proj2_b = nullptr;
    ggml_tensor* token_embd = nullptr; // also the output head
    std::vector<QwenAsrDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

class QwenAsrModel : public audio_lm::Model {
public:
    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    ChatTokens chat_tokens;
};

struct QwenAsrSession : audio_lm::Session {
    std::vector<float> enc_out;
};

// ---- model and load ---------------------------------------------------------------------

transcribe_status read_qwen3_asr_hparams(const gguf_context* ctx, QwenAsrHParams& hp);
void apply_family_invariants(transcribe_model& model);
transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w);
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
// Context limit of a run: the session's n_ctx when it is below the model's, else the model's.
int context_limit(const QwenAsrSession& s, const QwenAsrHParams& hp);

// ---- runs -------------------------------------------------------------------------------

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                            const transcribe_run_params* params);
// One batched utterance's result from its answer tokens.
transcribe_session::ResultSet finalize_utterance(const QwenAsrModel& m, std::vector<int> tokens,
                                                 const std::vector<int32_t>* prefix, int n_samples);

} // namespace transcribe::qwen3_asr
