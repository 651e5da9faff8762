// The family's log-mel front end: frames of the file's window at the start of an n_fft-sample
// buffer, power spectra by the mixed-radix FFT (any size), one BLAS product with the file's
// filterbank, and a clamped natural logarithm. Frames are split over threads by index, so any
// thread count gives the same bits.
#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <limits>

#include "arch/gigaam/gigaam_model.h"
#include "audio/mel_fft.h"
#include "ggml-backend.h"
#include "runtime/threads.h"

namespace transcribe::gigaam {
namespace {

constexpr float k_clamp_low = 1e-9f;
constexpr float k_clamp_high = 1e9f;

} // namespace

void GigaamMelFrontend::init(const GigaamHParams& hp, const GigaamWeights& w) {
    n_mels = hp.num_mels;
    n_fft = hp.n_fft;
    win_length = hp.win_length;
    hop = hp.hop_length;
    bins = n_fft / 2 + 1;
    window.assign(size_t(win_length), 0.0f);
    filterbank.assign(size_t(n_mels) * size_t(bins), 0.0f);
    if (w.window) ggml_backend_tensor_get(w.window, window.data(), 0, window.size() * sizeof(float));
    if (w.mel_filterbank)
        ggml_backend_tensor_get(w.mel_filterbank, filterbank.data(), 0, filterbank.size() * sizeof(float));
    cos_table_.resize(size_t(n_fft));
    sin_table_.resize(size_t(n_fft));
    for (int i = 0; i < n_fft; ++i) {
        const double a = 2.0 * M_PI * i / n_fft;
        cos_table_[size_t(i)] = float(std::cos(a));
        sin_table_[size_t(i)] = float(std::sin(a));
    }
}

transcribe_status GigaamMelFrontend::compute(const float* samples, uint64_t n_samples, std::vector<float>& out,
                                             int& n_frames, int n_threads) const {
    n_frames = 0;
    if (samples == nullptr || n_fft < 1 || n_samples < uint64_t(win_length)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const uint64_t frames = (n_samples - uint64_t(win_length)) / uint64_t(hop) + 1;
    if (frames > uint64_t(std::numeric_limits<int>::max())) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    n_frames = int(frames);
    out.assign(size_t(n_mels) * frames, 0.0f);
    std::vector<float> power(frames * size_t(bins), 0.0f);

    int threads = n_threads > 0 ? n_threads : default_n_threads(8);
    threads = std::max(1, std::min<int>(threads, n_frames));
    auto worker = [&](int t) {
        const size_t n = size_t(n_fft);
        std::vector<float> frame(2 * n), spectrum(2 * n), scratch(2 * n), area(8 * n);
        for (int f = t; f < n_frames; f += threads) {
            std::fill(frame.begin(), frame.begin() + long(n), 0.0f);
            const float* x = samples + uint64_t(f) * uint64_t(hop);
            for (int j = 0; j < win_length; ++j) frame[size_t(j)] = x[j] * window[size_t(j)];
            mel::mixed_radix_fft_f32(frame.data(), n_fft, cos_table_.data(), sin_table_.data(), n_fft, spectrum.data(),
                                     scratch.data(), area.data());
            float* row = power.data() + size_t(f) * size_t(bins);
            for (int k = 0; k < bins; ++k)
                row[k] = spectrum[2 * size_t(k)] * spectrum[2 * size_t(k)] +
                         spectrum[2 * size_t(k) + 1] * spectrum[2 * size_t(k) + 1];
        }
    };
    if (threads == 1)
        worker(0);
    else
        run_on_threads(threads, worker);

    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_mels, n_frames, bins, 1.0f, filterbank.data(), bins,
                power.data(), bins, 0.0f, out.data(), n_frames);
    for (float& v : out) v = std::log(std::min(std::max(v, k_clamp_low), k_clamp_high));
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::gigaam
