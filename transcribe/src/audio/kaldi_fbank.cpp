/*
 * Computes Kaldi-style log mel filter-bank features and stacks them at a lower frame rate. The
 * constructor refuses settings that fail validate_kaldi_fbank_params by throwing, then builds the
 * triangular mel weights, a Hamming window and double-precision FFT tables once. compute processes
 * overlapping frames a block of lanes at a time through the batch kernels: framing, power
 * spectrum, band sums and floored logarithms. Then every lfr_n frames it joins lfr_m neighbouring
 * frames into one output row, with an optional per-column shift and scale.
 */
#include "audio/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/batch_fft.h"
#include "audio/mel_filterbank.h"
#include "debug/log.h"

namespace transcribe {

namespace {

// Unusable settings are reported with the status of a malformed model file.
constexpr transcribe_status k_status_malformed = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
constexpr float k_preemph = 0.97f;
constexpr float k_energy_floor = 1.1920928955078125e-7f; // 2^-23
// As for the log-mel front end: far above what speech front ends use, far below what would
// let a small file claim gigabytes of weights.
constexpr int k_max_frame_length = 16384;
constexpr int k_max_mels = 1024;

// The mel scale and its inverse, with mel_of(0) equal to 0.
double mel_of(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double hz_of(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

} // namespace

transcribe_status validate_kaldi_fbank_params(const KaldiFbankParams& p, const char* label) {
    // Logs the broken rule with the caller's label and returns the malformed status; checks run in
    // order, so only the first failure is reported.
    auto refuse = [&](const char* why) {
        log_msg(3, "%s: unusable filter-bank front-end configuration: %s", label, why);
        return k_status_malformed;
    };
    if (p.n_mels < 1 || p.n_mels > k_max_mels) return refuse("n_mels must lie in 1 .. 1024");
    if (p.sample_rate < 1) return refuse("sample_rate must be positive");
    if (p.frame_length < 1 || p.frame_length > k_max_frame_length) return refuse("frame_length out of range");
    if (p.frame_shift < 1) return refuse("frame_shift must be at least 1");
    if (p.lfr_m < 1 || p.lfr_n < 1) return refuse("lfr_m and lfr_n must be at least 1");
    // Widened to 64 bits so lfr_m × n_mels cannot overflow before the comparison; with lfr_m 7 and
    // 80 mels, out_dim must be at least 560.
    if (static_cast<int64_t>(p.out_dim) < static_cast<int64_t>(p.lfr_m) * p.n_mels)
        return refuse("out_dim must be at least lfr_m x n_mels");
    if (p.apply_cmvn && (p.cmvn_shift.size() != static_cast<size_t>(p.out_dim) ||
                         p.cmvn_scale.size() != static_cast<size_t>(p.out_dim)))
        return refuse("cmvn shift and scale must hold out_dim values");
    // Mel edges from 20 Hz to half the sample rate.
    if (!(0.5f * static_cast<float>(p.sample_rate) > 20.0f)) return refuse("sample_rate too low for the 20 Hz floor");
    return TRANSCRIBE_STATUS_OK;
}

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams params) : params_(std::move(params)) {
    if (validate_kaldi_fbank_params(params_, "fbank") != 0) throw std::invalid_argument("unusable filter-bank parameters");
    while (fft_size_ < params_.frame_length) fft_size_ *= 2;
    const int n_bins = fft_size_ / 2 + 1;
    const int n_mels = params_.n_mels;
    const double low = mel_of(20.0);
    const double high = mel_of(static_cast<double>(static_cast<float>(params_.sample_rate) * 0.5f));
    // n_mels + 2 edges evenly spaced in mel between 20 Hz and half the sample rate; filter i uses
    // edges i, i+1 and i+2 as left, centre and right.
    const double delta = (high - low) / (n_mels + 1);
    mel_weights_.assign(static_cast<size_t>(n_mels) * n_bins, 0.0f);
    for (int i = 0; i < n_mels; ++i) {
        const double left = hz_of(low + i * delta), centre = hz_of(low + (i + 1) * delta),
                     right = hz_of(low + (i + 2) * delta);
        for (int j = 0; j < n_bins; ++j) {
            const double f = static_cast<double>(params_.sample_rate) / fft_size_ * j;
            // Only bins strictly between the outer edges get a weight, rising linearly to 1 at the
            // centre and falling back; all others stay 0.
            if (!(f > left && f < right)) continue;
            const double w = f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
            mel_weights_[static_cast<size_t>(i) * n_bins + j] = static_cast<float>(w);
        }
    }
    const int L = params_.frame_length;
    hamming_.resize(static_cast<size_t>(L));
    for (int j = 0; j < L; ++j)
        hamming_[static_cast<size_t>(j)] = L == 1 ? 1.0f : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * j / (L - 1)));
    // Records each row's span of nonzero weights, which the band-sum kernels loop over instead of
    // every bin.
    mel::row_spans(mel_weights_, n_mels, n_bins, row_begin_, row_end_);
    fft_ = std::make_shared<const mel::BatchFft<double>>(fft_size_);
}

int KaldiFbankFrontend::compute(const float* samples, size_t n, std::vector<float>& out) const {
    const KaldiFbankParams& p = params_;
    const size_t L = static_cast<size_t>(p.frame_length);
    // Null samples, or fewer samples than one frame, give no rows and an empty out.
    if (!samples || n < L) {
        out.clear();
        return 0;
    }
    // Counts only whole frames: 16000 samples with L 400 and shift 160 give 15600 / 160 + 1 = 98.
    const size_t T = (n - L) / static_cast<size_t>(p.frame_shift) + 1;
    const int n_mels = p.n_mels;
    const size_t n_bins = static_cast<size_t>(fft_size_ / 2 + 1);
    const float scale = p.upscale_samples ? 32768.0f : 1.0f;

    // Blocks of frames, one per lane of the double-precision transform.
    const mel::BatchKernels& K = mel::batch_kernels();
    const int lanes = K.lanes64;
    const size_t n_fft = static_cast<size_t>(fft_size_);
    // logs32 needs a multiple of lanes32 values, so the n_mels × lanes64 band sums round up; 80
    // mels with lanes64 4 and lanes32 8 give 320, already a multiple.
    const size_t padded = (static_cast<size_t>(n_mels) * lanes + K.lanes32 - 1) / K.lanes32 * K.lanes32;
    std::vector<float> F(T * static_cast<size_t>(n_mels));
    mel::AlignedBuffer<float> frame(L * lanes);
    mel::AlignedBuffer<double> in(n_fft * lanes), work(mel::batch_work_values(fft_size_) * lanes);
    mel::AlignedBuffer<float> power(n_bins * lanes), sums(padded), logs(padded);
    // The last block may be short; kaldi_frames64 zero-fills its unused lanes, and only the first
    // count lanes are copied out.
    for (size_t t0 = 0; t0 < T; t0 += static_cast<size_t>(lanes)) {
        const int count = static_cast<int>(std::min(T - t0, static_cast<size_t>(lanes)));
        K.kaldi_frames64(samples + t0 * static_cast<size_t>(p.frame_shift), static_cast<size_t>(p.frame_shift),
                         static_cast<int>(L), count, scale, k_preemph, hamming_.data(), frame.data(), in.data());
        K.power64(fft_->tables(), in.data(), power.data(), work.data());
        K.band_sums32_l64(power.data(), mel_weights_.data(), static_cast<int>(n_bins), row_begin_.data(),
                          row_end_.data(), n_mels, sums.data());
        // Sums below 2^-23 are floored before the log; HUGE_VALF sets no real upper bound, and
        // nothing is added.
        K.logs32(sums.data(), logs.data(), padded, k_energy_floor, HUGE_VALF, 0.0f);
        // The kernels leave results mel-major with one lane per frame; this transposes them into
        // one n_mels row per frame in F.
        for (int m = 0; m < n_mels; ++m)
            for (int l = 0; l < count; ++l)
                F[(t0 + static_cast<size_t>(l)) * static_cast<size_t>(n_mels) + static_cast<size_t>(m)] =
                    logs.data()[static_cast<size_t>(m) * lanes + static_cast<size_t>(l)];
    }

    const size_t lfr_n = static_cast<size_t>(p.lfr_n);
    const size_t U = (T + lfr_n - 1) / lfr_n;
    const size_t D = static_cast<size_t>(p.out_dim);
    // v centres the stacking window. With lfr_m 7, lfr_n 6 and T 98, U is 17 and v is 3. Row 0
    // takes frames -3 .. 3, which clamp to frame 0 four times, then frames 1, 2 and 3.
    const long long v = (p.lfr_m - 1) / 2;
    // The zero fill leaves any columns past lfr_m × n_mels at 0 until CMVN.
    out.assign(U * D, 0.0f);
    for (size_t u = 0; u < U; ++u) {
        float* row = out.data() + u * D;
        for (int a = 0; a < p.lfr_m; ++a) {
            long long r = static_cast<long long>(u * lfr_n) + a - v;
            r = std::clamp(r, 0LL, static_cast<long long>(T) - 1);
            std::copy_n(F.data() + static_cast<size_t>(r) * n_mels, n_mels, row + static_cast<size_t>(a) * n_mels);
        }
        // Adds the shift, then multiplies by the scale, over all out_dim columns, padding
        // included.
        if (p.apply_cmvn)
            for (size_t d = 0; d < D; ++d) row[d] = (row[d] + p.cmvn_shift[d]) * p.cmvn_scale[d];
    }
    // out now holds U rows of out_dim values.
    return static_cast<int>(U);
}

} // namespace transcribe
