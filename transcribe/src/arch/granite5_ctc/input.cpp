// Encoder input on the host: log-mel frames, their deltas, and pairs of frames stacked.
#include <algorithm>

#include "arch/granite5_ctc/granite5_model.h"
#include "debug/log.h"

namespace transcribe::granite5_ctc {

// Builds the encoder input for one clip. The mel front end yields a num_mels by F spectrogram
// stored band by band, and each frame optionally gains a half central difference as its delta.
// Frames 2k and 2k+1 are then laid side by side in row k of input_dim floats, and frames receives
// F / 2, the number of rows.
transcribe_status compute_encoder_input(const MelFrontend& frontend, const Granite5CtcHParams& hp, const float* samples,
                                        int64_t n, int threads, std::vector<float>& out, int& frames) {
    const int64_t hop = hp.hop_length;
    if (samples == nullptr || n < 1 || n < hop) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Requiring n >= hop keeps F at least 2. Example: n 16000 and hop 160 give 101 centred frames,
    // rounded down to 100, so there are 50 stacked rows.
    const int64_t F = (n / hop + 1) / 2 * 2; // mel frames wanted, a whole number of stacked pairs
    std::vector<float> padded;
    const float* input = samples;
    int64_t count = n;
    // This is true only when n is a multiple of hop with an odd quotient; for example, hop 160 and
    // n 15840 give F 100, and the input is padded to 15841 samples.
    if (n <= hop * (F - 1)) {
        // The centred front end yields n / hop + 1 frames: one zero sample more gives F of them.
        padded.assign(size_t(hop * (F - 1) + 1), 0.0f);
        std::copy(samples, samples + n, padded.begin());
        input = padded.data();
        count = int64_t(padded.size());
    }
    std::vector<float> mel;
    int rows = 0, cols = 0;
    const int st = frontend.compute(input, size_t(count), mel, rows, cols, threads, int(F));
    if (st != 0) return static_cast<transcribe_status>(st);
    if (rows != hp.num_mels || cols != F) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", rows, cols,
                hp.num_mels, int(F));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int M = rows, T = cols;
    const int per_frame = hp.deltas ? 2 * M : M;
    if (per_frame * 2 != hp.input_dim) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d", per_frame * 2,
                hp.input_dim);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    frames = T / 2;
    out.assign(size_t(frames) * size_t(hp.input_dim), 0.0f);
    for (int k = 0; k < frames; ++k) {
        for (int s = 0; s < 2; ++s) {
            const int t = 2 * k + s;
            // Each row holds mel then delta for frame 2k, followed by mel then delta for frame
            // 2k+1.
            float* row = out.data() + size_t(k) * size_t(hp.input_dim) + size_t(s) * size_t(per_frame);
            for (int m = 0; m < M; ++m) {
                const float* band = mel.data() + size_t(m) * size_t(T);
                row[m] = band[t];
                // Edges are clamped, so at t = 0 the delta is (band[1] - band[0]) / 2.
                if (hp.deltas) row[M + m] = (band[std::min(t + 1, T - 1)] - band[std::max(t - 1, 0)]) * 0.5f;
            }
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::granite5_ctc
