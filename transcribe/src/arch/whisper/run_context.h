#pragma once
// What one single-utterance run shares between its stages: the session and model, the
// options from the run parameters and the extension, and the sampling generator.
#include <cstdint>
#include <random>
#include <vector>

#include "arch/whisper/decode_rules.h"
#include "arch/whisper/prompts.h"
#include "arch/whisper/whisper_model.h"

namespace transcribe::whisper {

struct RunContext {
    WhisperSession& s;
    const WhisperModel& m;
    transcribe_whisper_run_ext ext{};
    bool want_ts = false;
    int32_t task_token = -1;
    int32_t lang_token = -1;
    int32_t eot = 0;
    TokenClasses cls;
    int32_t n_text_ctx = 0;
    int32_t max_initial = -1;
    std::vector<float> temperatures;
    std::mt19937 gen;
    PromptState prompts;
    bool dumps = false;
};

struct Attempt {
    std::vector<int32_t> generated;
    double logprob_sum = 0.0;
    int32_t n_sampled = 0;
    bool ended_with_eot = false;
    float temperature = 0.0f;
    float compression_ratio = 0.0f;
    AttemptVerdict verdict;
};

// Token classes of the model. A no-timestamps id at or past the last vocabulary id leaves the
// model without timestamp tokens; timestamp_begin is then held at n_vocab, which also keeps
// the id + 1 of a hostile file from overflowing.
inline TokenClasses run_token_classes(const WhisperModel& m) {
    const int64_t tb = int64_t(m.hparams.no_timestamps_token_id) + 1;
    const int32_t n_vocab = m.hparams.dec_vocab_size;
    return TokenClasses{tb < n_vocab ? int32_t(tb) : n_vocab, n_vocab};
}

// Key window of a step graph over a decoder input of n tokens: the smallest of 256, 512, ...
// that leaves 256 positions to generate into, at most n_text_ctx.
inline int step_key_window(int n, int n_text_ctx) {
    int w = 256;
    while (w < n + 256) w *= 2;
    return w < n_text_ctx ? w : n_text_ctx;
}

// Mel-major features [rows][cols] as frame-major frames (frame c holds rows floats).
inline void mel_to_frames(const std::vector<float>& mel, int rows, int cols, std::vector<float>& frames) {
    frames.assign(size_t(rows) * size_t(cols), 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) frames[size_t(c) * size_t(rows) + size_t(r)] = mel[size_t(r) * size_t(cols) + size_t(c)];
}

// 0 when every id can index the decoder's embedding, else 4 with the first id outside it.
transcribe_status check_decoder_ids(const int32_t* ids, size_t n, int32_t n_vocab);

// Scheduler of the session over the model's back-ends, created on first use, with the
// session's thread count; null when it cannot be made.
ggml_backend_sched_t session_sched(WhisperSession& s, const WhisperModel& m);
// Resets the scheduler and allocates the graph; false on failure.
bool sched_alloc(WhisperSession& s, ggml_cgraph* graph, const char* tag, int line);

// Encodes one window of nb_max_frames frame-major mel frames into the session's enc_out.
transcribe_status run_whisper_encoder_on_window(WhisperSession& s, const WhisperModel& m, const float* window,
                                                int n_mels, int n_frames, bool first_window, int& n_audio_ctx);
// Language detection over the first window's encoder output; writes the language token and
// the session's detected_language.
transcribe_status detect_language(WhisperSession& s, const WhisperModel& m, const std::vector<float>& enc_host,
                                  int n_audio_ctx, int32_t& lang_token, std::string& code);

// Cache for the window and its cross K/V.
transcribe_status prepare_window_cache(RunContext& rc, int n_audio_ctx);
// One attempt at temperature T over the decoder input. no_speech is written on the first attempt.
transcribe_status run_attempt(RunContext& rc, const std::vector<int32_t>& input, int no_speech_row, int n_audio_ctx,
                              float T, bool first_attempt, bool dump_decoder, float& no_speech, Attempt& out);

// Task and language tokens of the run; 1 or 4 (logged when `log`) when they cannot be had.
transcribe_status resolve_task_and_language(RunContext& rc, const transcribe_run_params* p, bool log);

// Timing of the run stages (TRANSCRIBE_PERF_DEBUG).
class PerfScope {
public:
    PerfScope(WhisperSession& s, PerfSlot slot);
    ~PerfScope();
    PerfScope(const PerfScope&) = delete;
    PerfScope& operator=(const PerfScope&) = delete;

private:
    WhisperSession& s_;
    PerfSlot slot_;
    int64_t start_;
};
void log_perf(const WhisperSession& s);

} // namespace transcribe::whisper
