/*
 * Checks input audio against the model's max_audio_ms limit and logs an error for each input that
 * is too long.
 */
#include "runtime/audio_limit.h"

#include <cstdio>

#include "api/model.h"
#include "debug/log.h"

namespace transcribe {

bool exceeds_max_audio(const transcribe_model& model, int64_t n_samples, const char* who) {
    const int64_t limit_ms = model.caps.max_audio_ms;
    const int64_t rate = model.caps.sample_rate;
    // A non-positive limit or sample rate turns the check off, and empty input never exceeds it.
    if (limit_ms <= 0 || rate <= 0 || n_samples <= 0) return false;
    // Duration is truncated to whole milliseconds; e.g. 480001 samples at 16000 Hz give 30000 ms,
    // which still passes a 30000 ms limit.
    if (n_samples * 1000 / rate <= limit_ms) return false;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "%s input too long \xE2\x80\x94 %.1f s of audio exceed the %.1f s the model supports. Shorten the audio or "
            "split it into segments (see transcribe_capabilities.max_audio_ms).",
            who, double(n_samples) / double(rate), double(limit_ms) / 1000.0);
    return true;
}

std::vector<bool> utterances_beyond_max_audio(const transcribe_model& model, const float* const* samples,
                                              const int* counts, int n, const char* who) {
    std::vector<bool> out(size_t(n > 0 ? n : 0), false);
    for (int i = 0; i < n; ++i) {
        // Null utterances stay false and their counts are not read.
        if (samples[i] == nullptr) continue;
        char label[96];
        std::snprintf(label, sizeof label, "%s utterance %d", who, i);
        out[size_t(i)] = exceeds_max_audio(model, counts[i], label);
    }
    return out;
}

} // namespace transcribe
