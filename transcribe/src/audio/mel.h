#pragma once
// Log-mel features: windowed power spectra projected on a mel filterbank, a logarithm and
// one of five normalisations.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "audio/mel_config.h"

namespace transcribe {

class MelFrontend {
public:
    // Throws std::invalid_argument for a configuration validate_mel_config refuses.
    explicit MelFrontend(const MelConfig& config);

    // 0, or 1 when the input cannot be framed (the output is then untouched). The output is
    // rows x columns, one row per mel band. threads < 1: min(8, hardware threads);
    // target_frames < 1 ("global", "per_utterance"): every frame but the last.
    int compute(const float* samples, size_t n_samples, std::vector<float>& out, int& rows, int& columns,
                int threads, int target_frames) const;
    // As above, asking `should_stop` (when set) on the calling thread between blocks of frames;
    // once it answers true every worker stops and the result is k_stopped, the output untouched.
    static constexpr int k_stopped = 2;
    int compute(const float* samples, size_t n_samples, std::vector<float>& out, int& rows, int& columns,
                int threads, int target_frames, const std::function<bool()>& should_stop) const;

    // The frames compute() makes of n samples before its normalisation (the whisper-style ones
    // keep one fewer); 0 when they cannot be framed. Lets a caller refuse audio by its length
    // before any feature is computed.
    size_t frames(size_t n_samples) const;

    const MelConfig& config() const { return config_; }
    const std::vector<float>& filters() const { return filters_; }

private:
    struct Plan;
    struct Batch;
    void compute_frames(const Plan& plan, int worker, size_t first_block, size_t end_block) const;

    MelConfig config_;
    int n_bins_ = 0;
    std::vector<double> window_coeffs_;
    std::vector<float> filters_;
    std::vector<int> row_begin_, row_end_;
    std::shared_ptr<const Batch> batch_;
};

} // namespace transcribe
