#include "audio/mel_config.h"

#include <cstdint>
#include <cstdio>

#include "debug/log.h"

namespace transcribe {

namespace {
constexpr transcribe_status k_status_malformed = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Far above what any speech front end uses (80 or 128 bands; windows of 25 to 64 ms), far
// below what would let a small file claim gigabytes of tables.
constexpr uint32_t k_max_mels = 1024;
constexpr int32_t k_max_n_fft = 16384;
// Multiply-adds per second of audio; a 16 kHz front end with n_fft 400, hop 160 and 128 bands
// needs about 3.6e6.
constexpr double k_max_work_per_second = 134217728.0; // 2^27

// Per frame: the FFT (a direct transform of the odd factor for every one of the n / odd
// sub-transforms, n log n for powers of two) and the mel projection.
double work_per_frame(const MelConfig& c) {
    int32_t odd = c.n_fft;
    int log2 = 0;
    while (odd % 2 == 0) {
        odd /= 2;
        ++log2;
    }
    const double n = c.n_fft;
    const double fft = odd == 1 ? n * log2 : n * odd;
    return fft + static_cast<double>(c.n_mels) * (c.n_fft / 2 + 1);
}

} // namespace

transcribe_status validate_mel_sizes(const MelConfig& c, const char* label) {
    char why[160];
    auto refuse = [&](const char* reason) {
        log_msg(3, "%s: unusable log-mel front-end configuration: %s", label, reason);
        return k_status_malformed;
    };
    if (c.sample_rate < 1) return refuse("sample_rate must be positive");
    if (c.n_mels < 1 || c.n_mels > k_max_mels) return refuse("n_mels must lie in 1 .. 1024");
    if (c.n_fft < 2 || c.n_fft % 2 != 0 || c.n_fft > k_max_n_fft)
        return refuse("n_fft must be even and lie in 2 .. 16384");
    if (c.win_length < 1 || c.win_length > c.n_fft) return refuse("win_length must lie in 1 .. n_fft");
    if (c.hop_length < 1) return refuse("hop_length must be at least 1");
    const double work = static_cast<double>(c.sample_rate) / c.hop_length * work_per_frame(c);
    if (work > k_max_work_per_second) {
        std::snprintf(why, sizeof why,
                      "n_fft %d, hop_length %d and n_mels %u need %.3g operations per second of audio (at most %.3g)",
                      c.n_fft, c.hop_length, c.n_mels, work, k_max_work_per_second);
        return refuse(why);
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status validate_mel_config(const MelConfig& c, const char* label) {
    auto refuse = [&](const char* why) {
        log_msg(3, "%s: unusable log-mel front-end configuration: %s", label, why);
        return k_status_malformed;
    };
    if (transcribe_status st = validate_mel_sizes(c, label); st != TRANSCRIBE_STATUS_OK) return st;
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
