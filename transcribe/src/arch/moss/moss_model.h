/*
 * Declares the moss family's shared data and entry points: hyper-parameters read from the file,
 * the weight handles, the model that owns both, and a session that adds an audio embedding buffer
 * to the shared session. read_moss_hparams fills MossHParams and build_moss_weights fills
 * MossWeights during load. The encoder and decoder graph builders then read both, and each session
 * points back at its model.
 */
#pragma once
// The moss family: a Whisper-style audio encoder, an adaptor that merges audio_merge_size encoder
// frames into one vector of the decoder's width, and a Qwen3-style causal language model (the
// shared causal-LM blocks) whose transcript carries speaker tags and time markers.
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

namespace transcribe::moss {

extern const Arch arch;

// Used as the family label passed to the key readers and checks, and in their messages.
inline constexpr const char* k_family = "moss";
inline constexpr const char* k_default_variant = "moss-transcribe-diarize";
// Reported as the decoder profile's minimum token budget.
inline constexpr int k_generation_reserve = 256;

// The decoder keys live in the shared base.
struct MossHParams : audio_lm::DecoderKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    // Length of pos_emb; it bounds T_enc in build_encoder_graph and the window size in validate.
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    // validate requires this to equal dec_hidden × audio_merge_size.
    int32_t adaptor_input_dim = 0;
    // Number of encoder frames per audio token; it also multiplies the divisor in
    // audio_token_length.
    int32_t audio_merge_size = 0;
    int32_t audio_token_id = 0;
    // validate requires this to be finite and positive.
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;
    std::string prompt_instruction;
    // Kept together with prompt_instruction only when both token arrays are present; otherwise all
    // three are cleared.
    std::vector<int32_t> prompt_instruction_head_tokens;
    std::vector<int32_t> prompt_instruction_tail_tokens;
    FrontendKeys fe; // "stt.frontend.*"
    // These three are copied from the tokenizer in load, not read from hyper-parameter keys.
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t tokenizer_vocab_size = 0;
};

using MossEncBlock = audio_lm::EncBlock; // no key bias

using MossDecBlock = audio_lm::DecBlock; // the twelfth slot holds the packed gate/up

struct MossWeights {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    // Rows of enc_d_model values, enc_max_source_positions of them; shorter windows take a view of
    // the leading rows.
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    std::vector<MossEncBlock> enc_blocks;
    ggml_tensor* adaptor_fc1_w = nullptr;
    ggml_tensor* adaptor_fc1_b = nullptr;
    ggml_tensor* adaptor_fc2_w = nullptr;
    ggml_tensor* adaptor_fc2_b = nullptr;
    ggml_tensor* adaptor_norm_w = nullptr;
    ggml_tensor* adaptor_norm_b = nullptr;
    // validate accepts only tied embeddings, so this table is also the output projection.
    ggml_tensor* token_embd = nullptr;
    std::vector<MossDecBlock> dec_blocks;
    ggml_tensor* output_norm = nullptr;
};

class MossModel : public audio_lm::Model {
public:
    MossHParams hparams;
    MossWeights weights;
    std::string chat_template;
};

struct MossSession : audio_lm::Session {
    std::vector<float> audio_embeds;
};

transcribe_status read_moss_hparams(const gguf_context* ctx, MossHParams& hp);
transcribe_status read_required_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
transcribe_status build_moss_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w);
void apply_family_invariants(transcribe_model& model);
bool moss_supports_hotwords(const MossModel& m);
transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
// The session's n_ctx when positive and below the model's context, else the model's.
int effective_context(const MossSession& s, const MossHParams& hp);

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                            const transcribe_run_params* params);

} // namespace transcribe::moss
