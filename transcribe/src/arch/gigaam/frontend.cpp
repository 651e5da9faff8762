// The family's log-mel front end: frames of the file's window at the start of an n_fft-sample
// buffer, power spectra of blocks of frames by the core's batched FFT (any size), the file's
// filterbank summed over each row's non-zero span, and a clamped natural logarithm. Every frame
// is computed alike whichever worker and lane take it, so any thread count gives the same bits.
#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/gigaam/gigaam_model.h"
#include "audio/batch_fft.h"
#include "audio/mel_filterbank.h"
#include "ggml-backend.h"
#include "runtime/threads.h"

namespace transcribe::gigaam {
namespace {

constexpr float k_clamp_low = 1e-9f;
constexpr float k_clamp_high = 1e9f;

} // namespace

void GigaamMelFrontend::init(const GigaamHParams& hp, const GigaamWeights& w) {
    n_mels = hp.fe.num_mels;
    n_fft = hp.fe.n_fft;
    win_length = hp.fe.win_length;
    hop = hp.fe.hop_length;
    bins = n_fft / 2 + 1;
    window.assign(size_t(win_length), 0.0f);
    filterbank.assign(size_t(n_mels) * size_t(bins), 0.0f);
    if (w.window) ggml_backend_tensor_get(w.window, window.data(), 0, window.size() * sizeof(float));
    if (w.mel_filterbank)
        ggml_backend_tensor_get(w.mel_filterbank, filterbank.data(), 0, filterbank.size() * sizeof(float));
    mel::row_spans(filterbank, n_mels, bins, row_begin_, row_end_);
    fft_ = n_fft >= 1 ? std::make_shared<const mel::BatchFft<float>>(n_fft) : nullptr;
}

transcribe_status GigaamMelFrontend::compute(const float* samples, uint64_t n_samples, std::vector<float>& out,
                                             int& n_frames, int n_threads) const {
    n_frames = 0;
    if (samples == nullptr || n_fft < 1 || n_samples < uint64_t(win_length)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const uint64_t frames = (n_samples - uint64_t(win_length)) / uint64_t(hop) + 1;
    if (frames > uint64_t(std::numeric_limits<int>::max())) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    n_frames = int(frames);
    out.assign(size_t(n_mels) * frames, 0.0f);
    if (!fft_) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    const mel::BatchKernels& K = mel::batch_kernels();
    const int lanes = K.lanes32;
    const int threads = bounded_threads(n_threads);
    mel::run_block_workers(frames, lanes, threads, [&](int, size_t first, size_t end) {
        const size_t rows_lanes = size_t(n_mels) * size_t(lanes);
        mel::AlignedBuffer<float> in(size_t(n_fft) * lanes), work(mel::batch_work_values(n_fft) * lanes),
            power(size_t(bins) * lanes), sums(rows_lanes), logs(rows_lanes);
        for (size_t b = first; b < end; ++b) {
            const size_t t0 = b * size_t(lanes);
            const int count = int(std::min<uint64_t>(frames - t0, uint64_t(lanes)));
            K.frames32(samples + t0 * size_t(hop), size_t(hop), window.data(), win_length, n_fft, count, in.data());
            K.power32(fft_->tables(), in.data(), power.data(), work.data());
            K.band_sums32_l32(power.data(), filterbank.data(), bins, row_begin_.data(), row_end_.data(), n_mels,
                              sums.data());
            K.logs32(sums.data(), logs.data(), rows_lanes, k_clamp_low, k_clamp_high, 0.0f);
            for (int m = 0; m < n_mels; ++m)
                std::copy_n(logs.data() + size_t(m) * lanes, count, out.data() + size_t(m) * frames + t0);
        }
    });
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::gigaam
