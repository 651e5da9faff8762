#pragma once
// The sensevoice family: Kaldi filter bank with low-frame-rate stacking and CMVN, a SANM encoder
// whose input starts with four query rows (language, event, emotion, text normalisation), and a
// CTC head decoded greedily on the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/model.h"
#include "arch/sensevoice/sanm_family.h"
#include "audio/kaldi_fbank.h"
#include "backend/backend.h"
#include "blocks/sanm_encoder.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "transcribe.h"
#include "weights/weights.h"

namespace transcribe {
class Loader;
struct Arch;
} // namespace transcribe

namespace transcribe::sensevoice {

inline constexpr const char* k_family = "sensevoice";
inline constexpr const char* k_default_variant = "sensevoice-small";
inline constexpr int k_prefix_rows = 16; // rows of enc.embed.weight
inline constexpr int k_query_rows = 4;   // language, event, emotion, text normalisation
inline constexpr int32_t k_event_row = 1;
inline constexpr int32_t k_emotion_row = 2;
inline constexpr int64_t k_trained_window_ms = 30000;

struct SenseVoiceHParams {
    sanm_family::SanmEncoderKeys encoder;
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
    sanm_family::KaldiLfrKeys frontend;
    int32_t vocab_size = 0;
};

struct SenseVoiceWeights {
    ggml_tensor* cmvn_shift = nullptr;
    ggml_tensor* cmvn_scale = nullptr;
    ggml_tensor* prefix_embed = nullptr; // [d_input, 16]
    sanm::SanmEncoderWeights encoder;
    ggml_tensor* ctc_w = nullptr; // [d_model, vocab]
    ggml_tensor* ctc_b = nullptr;
};

class SenseVoiceModel : public transcribe_model {
public:
    ~SenseVoiceModel() override;
    const Tokenizer* tokenizer() const override { return &tok; }

    Tokenizer tok;
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    ggml_context* weight_ctx = nullptr;
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::unique_ptr<KaldiFbankFrontend> frontend;
};

struct SenseVoiceSession : transcribe_session {
    std::vector<float> features;
    std::vector<float> positions;
    std::vector<float> log_probs;
    std::vector<int32_t> collapsed;
};

// The graph's tensors; every field is null when the arguments are unusable.
struct SenseVoiceEncoderGraph {
    ggml_tensor* features = nullptr; // [d_input, T, B]
    ggml_tensor* lid_idx = nullptr;
    ggml_tensor* event_emo_idx = nullptr;
    ggml_tensor* textnorm_idx = nullptr;
    ggml_tensor* positions = nullptr;   // [d_input, T + 4]
    ggml_tensor* attn_mask = nullptr;   // [T + 4, 1, 1, B]
    ggml_tensor* memory_mask = nullptr; // [1, T + 4, B]
    ggml_tensor* output = nullptr;      // log-probabilities [V, T + 4, B]
    ggml_tensor* lid_emb = nullptr;
    ggml_tensor* event_emo_emb = nullptr;
    ggml_tensor* textnorm_emb = nullptr;
    ggml_tensor* with_prefix = nullptr;
    ggml_tensor* embed_out = nullptr;
    sanm::SanmEncoderTaps taps;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

// The three query ids a run uploads.
struct QueryRows {
    int32_t language = 0;
    int32_t event = k_event_row;
    int32_t emotion = k_emotion_row;
    int32_t textnorm = 0;
};

transcribe_status read_sensevoice_hparams(const gguf_context* ctx, SenseVoiceHParams& hp);
void apply_family_invariants(transcribe_model& model);
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights& w);

SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                           int n_frames, int n_batch, bool with_masks);

int32_t resolve_lid_idx(const SenseVoiceHParams& hp, const char* language);
QueryRows query_rows(const SenseVoiceHParams& hp, const transcribe_run_params* params);
// Greedy CTC over `rows` rows of `vocab` log-probabilities into the session's result.
void decode_and_populate(SenseVoiceSession& session, const SenseVoiceModel& model, const transcribe_run_params* params,
                         const float* log_probs, int64_t rows, int64_t vocab, const char* language, int64_t n_samples);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);

} // namespace transcribe::sensevoice
