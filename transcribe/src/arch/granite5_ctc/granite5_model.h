/*
 * Declares the granite_speech5_ctc model, session, hyperparameters, bound weights and encoder
 * graph build, plus the family's entry points. The encoder graph reads stacked input frames and
 * yields CTC logits. These are collapsed on the host into CtcToken values, which build_result
 * turns into the session's texts, tokens and segment. The session keeps encoder_input and logits
 * as host buffers between those steps.
 */
#pragma once
// The granite_speech5_ctc family: log-mel with deltas stacked in pairs, a block-attention
// conformer that may halve time between blocks, one self-conditioned intermediate CTC, and a
// final CTC head collapsed greedily on the host with one probability per token.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/model.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/granite_conformer.h"
#include "text/tokenizer.h"
#include "weights/weights.h"

struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::granite5_ctc {

// Family tag used for tensor binding and backend selection.
inline constexpr const char* k_family = "granite5_ctc";
inline constexpr const char* k_default_variant = "granite-speech-5.0-470m-turboctc";

// Zero defaults mean unset until the hyperparameters are read from the GGUF context.
struct Granite5CtcHParams {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;
    int32_t max_pos_emb = 0;
    // The graph applies self-conditioning after block self_cond_layer - 1, so 0 never triggers it.
    int32_t self_cond_layer = 0;
    // Block indices after which the graph halves the sequence length.
    std::vector<int32_t> subsample_layers;
    // The CTC blank id, skipped by ctc_greedy_collapse.
    int32_t blank_id = 0;
    std::string fe_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    int32_t delta_win_length = 0;
    int32_t stack_factor = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;
    float logmel_floor_db = 0.0f;
    bool deltas = true;
};

// ctc_w and ctc_b serve both the intermediate self-conditioning CTC and the final logits head.
struct Granite5CtcWeights {
    ggml_tensor *input_w = nullptr, *input_b = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
    std::vector<granite_conformer::BlockWeights> blocks;
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
};

// Owns the tokenizer, bound weights, weight storage and the optional mel frontend.
class Granite5CtcModel : public transcribe_model {
public:
    ~Granite5CtcModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    Granite5CtcHParams hparams;
    ggml_context* weight_ctx = nullptr;
    Granite5CtcWeights weights;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::optional<MelFrontend> frontend;
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
};

struct Granite5CtcSession : transcribe_session {
    std::vector<float> encoder_input; // stacked frames x input width
    std::vector<float> logits;        // encoder frames x vocabulary
};

// id is the token, prob the softmax probability at its emitting frame, and frame the encoder frame
// where it first appeared.
struct CtcToken {
    int32_t id = 0;
    float prob = 0.0f;
    int32_t frame = 0;
};

// One attention stage per distinct sequence length; blocks name their stage.
struct EncoderBuild {
    ggml_tensor* input = nullptr;
    ggml_tensor* pos_rows = nullptr;
    std::vector<granite_conformer::Stage> stages;
    std::vector<int> block_stage;
    ggml_tensor* output = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    // Sequence length after all halvings.
    int32_t t_final = 0;
    int32_t batch = 1;
    // Per-item valid lengths after the same halvings, each floored.
    std::vector<int> final_lengths;
    std::vector<std::pair<std::string, ggml_tensor*>> dumps;
};

transcribe_status read_granite5_ctc_hparams(const gguf_context* ctx, Granite5CtcHParams& hp);
transcribe_status build_granite5_ctc_weights(ggml_context* ctx, const Granite5CtcHParams& hp, Granite5CtcWeights& w);
void apply_family_invariants(transcribe_model& model);

transcribe_status compute_encoder_input(const MelFrontend& frontend, const Granite5CtcHParams& hp, const float* samples,
                                        int64_t n, int threads, std::vector<float>& out, int& frames);
EncoderBuild build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w, const Granite5CtcHParams& hp, int t0,
                                 const std::vector<int>& lengths);

void ctc_greedy_collapse(const float* logits, int frames, int vocab, int blank_id, std::vector<CtcToken>& out);
// Texts, tokens with their probabilities and one segment, into the session's result.
void build_result(transcribe_session& s, const Tokenizer& tok, const std::vector<CtcToken>& tokens, int64_t duration_ms);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

} // namespace transcribe::granite5_ctc
