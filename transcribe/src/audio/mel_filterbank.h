#pragma once
// Tables of the log-mel front end, built once per model.
#include <vector>

#include "audio/mel_config.h"

namespace transcribe::mel {

// n_fft analysis window (zero outside its span), double precision.
std::vector<double> analysis_window(const MelConfig& c);
// Slaney-scale, Slaney-normalised triangular filters, n_mels x (n_fft/2+1), row-major.
std::vector<float> slaney_filterbank(const MelConfig& c);
// Per row: first non-zero bin rounded down to a multiple of 4, and one past the last; 0, 0 when all zero.
void row_spans(const std::vector<float>& filters, int n_rows, int n_bins, std::vector<int>& begin, std::vector<int>& end);

} // namespace transcribe::mel
