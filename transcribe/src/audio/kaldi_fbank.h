#pragma once
// Kaldi-style log filter-bank features with low-frame-rate stacking and an affine
// per-dimension normalisation, as SenseVoice-type encoders expect.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "transcribe.h"

namespace transcribe {

namespace mel {
template <class S> class BatchFft;
}

struct KaldiFbankParams {
    int32_t n_mels = 80;
    int32_t sample_rate = 16000;
    int32_t frame_length = 400;
    int32_t frame_shift = 160;
    int32_t lfr_m = 1;
    int32_t lfr_n = 1;
    int32_t out_dim = 80;
    bool upscale_samples = false;
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;
    std::vector<float> cmvn_scale;
};

// 0 when a front end can be built from parameters read from a model file; else logs why
// (label first) and returns the loader's status for a
// malformed file, GGUF_LOAD_ERROR.
transcribe_status validate_kaldi_fbank_params(const KaldiFbankParams& params, const char* label);

class KaldiFbankFrontend {
public:
    // Throws std::invalid_argument for parameters validate_kaldi_fbank_params refuses.
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    // Output frames U (U x out_dim values, row-major), or 0 with an empty output when no
    // frame fits.
    int compute(const float* samples, size_t n_samples, std::vector<float>& out) const;

    const KaldiFbankParams& params() const { return params_; }
    int fft_size() const { return fft_size_; }

private:
    KaldiFbankParams params_;
    int fft_size_ = 1;
    std::vector<float> mel_weights_;
    std::vector<float> hamming_;
    std::vector<int> row_begin_, row_end_;           // non-zero span of each filter
    std::shared_ptr<const mel::BatchFft<double>> fft_;
};

} // namespace transcribe
