/*
 * Builds the fixed tables of the log-mel front end from a MelConfig: the n_fft-long analysis
 * window, the triangular mel filters over the n_fft/2+1 power bins, and each filter row's non-zero
 * bin range. The mel scale is linear below 1000 Hz and logarithmic above. row_spans reads the
 * filterbank's row-major layout, so it takes n_mels rows of n_fft/2+1 bins.
 */
#include "audio/mel_filterbank.h"

#include <algorithm>
#include <cmath>

namespace transcribe::mel {

namespace {

constexpr double k_f_sp = 200.0 / 3.0;
const double k_min_log_mel = 1000.0 / k_f_sp;
const double k_log_step = std::log(6.4) / 27.0;

double hz_to_mel(double f) { return f < 1000.0 ? f / k_f_sp : k_min_log_mel + std::log(f / 1000.0) / k_log_step; }
double mel_to_hz(double m) { return m < k_min_log_mel ? m * k_f_sp : 1000.0 * std::exp((m - k_min_log_mel) * k_log_step); }

} // namespace

std::vector<double> analysis_window(const MelConfig& c) {
    std::vector<double> w(static_cast<size_t>(c.n_fft), 0.0);
    const int span = c.win_length;
    if (!c.window_values.empty()) {
        const size_t n = std::min(static_cast<size_t>(std::max(span, 0)), c.window_values.size());
        // Supplied values start the frame when pad_mode is "none" and are otherwise centred; e.g.
        // n_fft 400 and win_length 300 put them at bins 50..349.
        const size_t off = c.pad_mode == "none" ? 0 : static_cast<size_t>((c.n_fft - span) / 2);
        for (size_t i = 0; i < n && off + i < w.size(); ++i) w[off + i] = c.window_values[i];
        return w;
    }
    if (span < 1) return w;
    const size_t off = static_cast<size_t>((c.n_fft - span) / 2);
    for (int i = 0; i < span; ++i) {
        double v;
        // Periodic windows divide by span; the default symmetric Hann window divides by span - 1
        // and is 1.0 for a single sample.
        if (c.window == "hamming_periodic")
            v = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / span);
        else if (c.window == "hann_periodic")
            v = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / span);
        else
            v = span > 1 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (span - 1)) : 1.0;
        w[off + static_cast<size_t>(i)] = v;
    }
    return w;
}

std::vector<float> slaney_filterbank(const MelConfig& c) {
    const int n_bins = c.n_fft / 2 + 1;
    const int n_mels = static_cast<int>(c.n_mels);
    std::vector<double> h(static_cast<size_t>(n_mels) + 2);
    const double m_lo = hz_to_mel(c.f_min), m_hi = hz_to_mel(c.f_max);
    // n_mels + 2 band edges, evenly spaced in mel; filter m rises from h[m] to a peak at h[m+1]
    // and falls to zero at h[m+2].
    for (size_t i = 0; i < h.size(); ++i) h[i] = mel_to_hz(m_lo + static_cast<double>(i) * (m_hi - m_lo) / (n_mels + 1));
    std::vector<float> fb(static_cast<size_t>(n_mels) * static_cast<size_t>(n_bins), 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        const double d0 = h[m + 1] - h[m], d1 = h[m + 2] - h[m + 1];
        // This scaling gives every triangle the same area whatever its width.
        const double norm = 2.0 / (h[m + 2] - h[m]);
        for (int k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(k) * c.sample_rate / c.n_fft;
            const double v = std::max(0.0, std::min((f - h[m]) / d0, (h[m + 2] - f) / d1)) * norm;
            fb[static_cast<size_t>(m) * n_bins + k] = static_cast<float>(v);
        }
    }
    return fb;
}

void row_spans(const std::vector<float>& filters, int n_rows, int n_bins, std::vector<int>& begin, std::vector<int>& end) {
    begin.assign(static_cast<size_t>(n_rows), 0);
    end.assign(static_cast<size_t>(n_rows), 0);
    for (int m = 0; m < n_rows; ++m) {
        const float* row = filters.data() + static_cast<size_t>(m) * n_bins;
        int first = -1, last = -1;
        for (int k = 0; k < n_bins; ++k) {
            if (!(row[k] == 0.0f)) { // NaN counts as non-zero
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first < 0) continue;
        // e.g. non-zero bins 6..17 give begin 4 and end 18.
        begin[static_cast<size_t>(m)] = first / 4 * 4;
        end[static_cast<size_t>(m)] = last + 1;
    }
}

} // namespace transcribe::mel
