#include "arch/granite/mel_input.h"

#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::granite_conformer {

transcribe_status compute_mel_encoder_input(const MelFrontend& frontend, const float* samples, int n, int threads,
                                            const char* family, std::vector<float>& out, int& frames) {
    if (samples == nullptr || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int rows = 0, cols = 0;
    const int st = frontend.compute(samples, static_cast<size_t>(n), mel, rows, cols, threads, 0);
    if (st != 0) return static_cast<transcribe_status>(st);
    int m = cols - (cols % 2);
    if (m < 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int stride = rows > 0 ? static_cast<int>(mel.size() / size_t(rows)) : 0;
    if (stride < m) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", family, stride, m);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    frames = m / 2;
    out.assign(size_t(frames) * 2 * size_t(rows), 0.0f);
    for (int t = 0; t < frames; ++t)
        for (int s = 0; s < 2; ++s)
            for (int r = 0; r < rows; ++r)
                out[(size_t(t) * 2 + size_t(s)) * size_t(rows) + size_t(r)] = mel[size_t(r) * stride + size_t(2 * t + s)];
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status stacked_mel_for_run(const MelFrontend& frontend, const float* samples, int n, int threads,
                                      const char* family, int input_dim, std::vector<float>& out, int& frames) {
    const transcribe_status st = compute_mel_encoder_input(frontend, samples, n, threads, family, out, frames);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s run: mel/stack failed (%s)", family, transcribe_status_string(st));
        return st;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {frames, input_dim};
        debug::dump_host_f32("enc.mel.in", out.data(), int64_t(out.size()), shape, 2, "encoder");
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::granite_conformer
