#include "audio/mel_config.h"

#include <cstdint>

#include "debug/log.h"

namespace transcribe {

namespace {
constexpr transcribe_status k_status_malformed = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status validate_mel_config(const MelConfig& c, const char* label) {
    auto refuse = [&](const char* why) {
        log_msg(3, "%s: unusable log-mel front-end configuration: %s", label, why);
        return k_status_malformed;
    };
    if (c.sample_rate < 1) return refuse("sample_rate must be positive");
    // Rows are reported as an int.
    if (c.n_mels < 1 || c.n_mels > static_cast<uint32_t>(INT32_MAX)) return refuse("n_mels must lie in 1 .. 2^31-1");
    if (c.n_fft < 2 || c.n_fft % 2 != 0) return refuse("n_fft must be even and at least 2");
    if (c.win_length < 1 || c.win_length > c.n_fft) return refuse("win_length must lie in 1 .. n_fft");
    if (c.hop_length < 1) return refuse("hop_length must be at least 1");
    const size_t bins = static_cast<size_t>(c.n_fft / 2 + 1);
    if (!c.filterbank.empty() && c.filterbank.size() != static_cast<size_t>(c.n_mels) * bins)
        return refuse("filterbank must hold n_mels x (n_fft / 2 + 1) values");
    // The band edges matter only when the filterbank is computed from them.
    if (c.filterbank.empty() &&
        (!(c.f_min >= 0.0f) || !(c.f_min < c.f_max) || !(c.f_max <= 0.5f * static_cast<float>(c.sample_rate))))
        return refuse("frequency range must satisfy 0 <= f_min < f_max <= sample_rate / 2");
    if (!c.window_values.empty() && c.window_values.size() != static_cast<size_t>(c.win_length))
        return refuse("window must hold win_length values");
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
