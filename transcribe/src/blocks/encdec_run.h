#pragma once
// The run of an encoder-decoder recogniser around the shared decoder: the session it keeps,
// the single run once the encoder output is on the host (K/V cache, cross projection, prompt
// prefill, greedy steps) and the joint decode of a batch. cohere_asr and canary run through it;
// each brings its prompt, its stop budget, its result texts and its own log lines.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/model.h"
#include "audio/mel.h"
#include "backend/backend.h"
#include "blocks/encdec_decoder.h"
#include "runtime/threads.h"

namespace transcribe::encdec {

// What an encoder-decoder session keeps between runs.
class EncDecSession : public transcribe_session {
public:
    void on_scratch_released() override { encoder_out = nullptr; }

    ggml_tensor* encoder_out = nullptr; // borrowed from the scratch context
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> pos_freq;
    std::vector<float> enc_host; // decoder width x encoder frames of the last encoding
    KvCache cache;
    std::vector<int32_t> last_tokens; // decoded by the last single run, for inspection
    bool flash_encoder = true;
    bool flash_decoder = true;
    StepThreads step_threads; // of the single run's decode steps
};

// Takes the thread count, K/V type and context of `params` (the context lies beyond a 16-byte
// record); flash attention everywhere but the encoder on Metal, unless the environment says
// otherwise.
void configure_session(EncDecSession& s, transcribe_model* model, BackendKind kind,
                       const transcribe_session_params* params);

// Frees the scratch context and makes a new metadata-only one of `bytes`.
bool new_scratch(EncDecSession& s, size_t bytes);

// GPU kinds decode with one reusable step graph (and batch jointly); CPU-class back-ends build
// a small graph per step.
bool uses_step_graph(BackendKind kind);

// Encoder frames of n mel frames after the FastConformer's subsampling by `factor`.
int32_t predict_t_enc(int64_t n_mel_frames, int32_t factor);

// Logs the family's `message` (given the encoder frames, the most the model takes and that in
// seconds) and answers 17.
transcribe_status refuse_too_long(const char* message, int32_t t_enc, int32_t max_frames, int64_t max_audio_ms);

// Twelve tokens per second of T encoder frames (T itself when the model states no frame
// duration), at least `min_budget`, within the room a context of n_ctx leaves after n_prompt
// (may be negative).
int32_t token_budget(double ms_per_frame, int32_t T, int32_t n_ctx, int32_t n_prompt, int32_t min_budget);

// The decoder a family runs.
struct Decoder {
    const DecoderWeights& weights;
    DecoderShape shape;
    ggml_backend_t cache_backend;
    BackendKind kind;
    int32_t n_layers = 0;
    int32_t eos = -1;
    ggml_type cache_type = GGML_TYPE_F16;
};

// A family's lines of the single run. A line is printed with the numbers noted beside it, in
// that order; it may use fewer of them (the rest are ignored).
struct RunTexts {
    const char* label = nullptr;        // repetition-guard lines
    const char* cache_failed = nullptr; // n_ctx, T, width, layers
    const char* cross_no_context = nullptr;
    const char* cross_build_failed = nullptr;
    const char* cross_alloc_failed = nullptr;
    const char* cross_compute_failed = nullptr; // code
    const char* prompt_no_context = nullptr;
    const char* prompt_build_failed = nullptr;
    const char* prompt_alloc_failed = nullptr;
    const char* prompt_compute_failed = nullptr; // code
    const char* step_no_context = nullptr;        // per-step graphs
    const char* step_build_failed = nullptr;
    const char* step_alloc_failed = nullptr;
    const char* step_compute_failed = nullptr; // code, position
    const char* graph_no_context = nullptr;    // the reusable step graph
    const char* graph_build_failed = nullptr;
    const char* graph_alloc_failed = nullptr;
    const char* graph_compute_failed = nullptr; // code, n_past
    const char* cache_full = nullptr;           // position; null: no line
    const char* view_full = nullptr;            // view, n_past; null: no line
    const char* truncated = nullptr;            // tokens, n_ctx
    bool status_codes = false;                  // a compute line's code is the status, else the back-end's
    bool partial_is_truncated = false;          // a failure after some tokens sets the truncated flag
};

struct RunHooks {
    std::function<int32_t(int32_t n_ctx)> budget;                 // tokens a cache of n_ctx positions allows
    std::function<void(const DecoderBuild&)> dump_prompt;           // the prefill's points, when dumping
    std::function<void(const std::vector<int32_t>&)> write_result; // a non-empty transcript into the session
};

// Decodes the session's host encoder output (T frames) after `prompt` into s.last_tokens and
// the session's result; `n_ctx` is the decoder context for a new cache. Returns the failure's
// status, else 20 after a repetition stop, 18 when the output was cut short, else 0.
transcribe_status decode_single(EncDecSession& s, const Decoder& d, const RunTexts& texts, const RunHooks& hooks,
                                const std::vector<int32_t>& prompt, int32_t T, int32_t n_ctx, bool dumps);

// A family's lines of the joint batch.
struct BatchTexts {
    const char* label = nullptr;              // the performance line and a member's failure
    const char* too_long = nullptr;           // utterance, encoder frames, limit, seconds (double)
    const char* cache_failed = nullptr;       // n_ctx, T, width, layers, batch
    const char* cross_no_context = nullptr;
    const char* cross_alloc_failed = nullptr;
};

struct BatchHooks {
    // Utterance features into `out` (T frames of the decoder width); the time is added to `us`.
    std::function<transcribe_status(const float* features, int n_frames, std::vector<float>& out, int32_t& T,
                                    int64_t& us)>
        encode;
    std::function<int32_t(int32_t T_max, int32_t n_ctx)> budget;
    std::function<void(const std::vector<int>& tokens, std::string& text, std::string& raw)> transcript;
};

// The encoder's length limit.
struct EncoderLimit {
    int32_t subsampling = 1;
    int32_t max_frames = 0; // 0: none
    int64_t max_audio_ms = 0;
};

// Several utterances at once: features in parallel, encodings one after another, one batched
// cross projection, then every utterance advances one token per step graph. One result set
// per utterance is appended to the session's.
transcribe_status decode_joint(EncDecSession& s, const Decoder& d, const BatchTexts& texts, const BatchHooks& hooks,
                               const MelFrontend& mel, const EncoderLimit& limit, const float* const* samples,
                               const int* counts, int n, const std::vector<int32_t>& prompt, int32_t n_ctx);

} // namespace transcribe::encdec
