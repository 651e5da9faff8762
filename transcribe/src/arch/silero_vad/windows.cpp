/*
 * Builds the STFT input rows for a run of frames: each frame is put behind the context carried
 * from the previous frame, reflect-padded at its end, sliced into stft_frames rows of n_fft
 * samples spaced hop_length apart, and its last context_samples become the next frame's context.
 * Frames must be processed in order for that carry to hold.
 */
#include <algorithm>

#include "arch/silero_vad/session.h"

namespace transcribe::silero_vad {

void build_windows(Session& s, const HParams& hp, const float* samples, int64_t count, float* out) {
    const size_t ctx = size_t(hp.context_samples), frame = size_t(hp.frame_samples);
    const size_t window = size_t(hp.window_samples), n_fft = size_t(hp.n_fft), hop = size_t(hp.hop_length);
    float* buf = s.window_buf.data();
    for (int64_t f = 0; f < count; ++f) {
        // The buffer holds context first, then the frame's samples.
        std::copy_n(s.context.data(), ctx, buf);
        std::copy_n(samples + size_t(f) * frame, frame, buf + ctx);
        // Reflect about the last sample, which is not repeated.
        for (size_t k = 0; k < size_t(hp.reflect_pad); ++k) buf[window + k] = buf[window - 2 - k];
        float* rows = out + size_t(f) * size_t(hp.stft_frames) * n_fft;
        for (size_t j = 0; j < size_t(hp.stft_frames); ++j) std::copy_n(buf + j * hop, n_fft, rows + j * n_fft);
        // Taken after the rows are copied and before padding samples; with window 6 and context 2
        // this keeps buf[4] and buf[5].
        std::copy_n(buf + window - ctx, ctx, s.context.data());
    }
}

} // namespace transcribe::silero_vad
