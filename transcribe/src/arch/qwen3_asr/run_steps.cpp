/*
 * Turns one utterance into log-mel features through the model's front end, sizes the answer-token
 * budget from the audio length, converts sample counts to milliseconds and builds an F16 causal
 * mask. The four functions share no state. compute_features needs `m.frontend` to be set, and it
 * adds to `s.t_frontend_us` only when the front end succeeds.
 */
#include "arch/qwen3_asr/run_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::qwen3_asr {

transcribe_status compute_features(QwenAsrSession& s, const QwenAsrModel& m, const float* samples, int n_samples,
                                   std::vector<float>& mel, int& n_frames) {
    if (!m.frontend) {
        log_msg(3, "qwen3_asr run: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = ggml_time_us();
    int rows = 0;
    // A nonzero result from the front end is passed back as a transcribe_status. `rows` receives
    // the mel count, which the debug dump uses as its first extent.
    const int r = m.frontend->compute(samples, size_t(n_samples), mel, rows, n_frames, s.n_threads, 0);
    if (r != 0) {
        const auto st = static_cast<transcribe_status>(r);
        log_msg(3, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    // Failed computes return above, so their time is never added.
    s.t_frontend_us += ggml_time_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {rows, n_frames};
        debug::dump_host_f32("enc.mel.in", mel.data(), int64_t(mel.size()), shape, 2, "frontend.mel.norm");
    }
    return TRANSCRIBE_STATUS_OK;
}

// For example, with 80 ms per frame and 100 frames, 80 * 100 / 1000 * 12 = 96, which is raised to
// k_answer_reserve and then capped by `room`. Fewer than one frame gives 0 before the floor. A
// non-positive ms_per_frame falls back to one token per frame.
int token_budget(const QwenAsrModel& m, int n_audio, int room) {
    int64_t a = 0;
    if (n_audio >= 1) {
        const double ms = m.decoder_profile.ms_per_frame;
        if (ms > 0.0) {
            // The cap at int32 max keeps the later conversions from overflowing. A NaN passes
            // through std::min and then fails `v > 0.0`, giving 0.
            const double v = std::min(ms * n_audio / 1000.0 * 12.0, double(std::numeric_limits<int32_t>::max()));
            a = v > 0.0 ? int64_t(v) : 0;
        } else {
            a = n_audio;
        }
    }
    int64_t M = std::max<int64_t>(a, k_answer_reserve);
    // `room` is applied after the floor, so it wins over k_answer_reserve. A negative room ends as
    // 0.
    M = std::min<int64_t>(M, room);
    return int(std::max<int64_t>(M, 0));
}

int64_t samples_to_ms(int64_t n_samples, int32_t sample_rate) {
    // The product is taken in 64 bits and truncates, so 48000 samples at 16000 Hz give 3000 ms. A
    // non-positive rate gives 0 instead of dividing by zero.
    return sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
}

std::vector<ggml_fp16_t> causal_mask(int n) {
    // Every cell starts at minus infinity, and then each row r opens columns 0..r in row-major
    // order. For n = 3 that opens 1, 2 and 3 cells. n = 0 yields an empty vector.
    std::vector<ggml_fp16_t> mask(size_t(n) * size_t(n), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c <= r; ++c) mask[size_t(r) * n + c] = open;
    return mask;
}

} // namespace transcribe::qwen3_asr
