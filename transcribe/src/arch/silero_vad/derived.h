#pragma once
// The weights the scoring path uses instead of the file's: the Fourier basis padded to rows
// of a multiple of 8, each convolution as one dense matrix over a whole frame, the summed
// gate bias and the recurrent weights transposed. Host-side, so tests can check them alone.
#include <vector>

#include "arch/silero_vad/hparams.h"

namespace transcribe::silero_vad {

// basis: n_fft × 2·freq_bins values; result n_fft × 2·freq_bins_padded.
std::vector<float> make_stft_matrix(const HParams& hp, const std::vector<float>& basis);

// weight: 3 × C_in × C_out (tap fastest); bias: C_out. Fills the dense matrix
// (T_in·C_pad) × (steps·C_out) and the repeated bias.
void make_conv_matrix(const HParams& hp, int i, const std::vector<float>& weight, const std::vector<float>& bias,
                      std::vector<float>& matrix, std::vector<float>& repeated_bias);

// weight_hh: 4H rows of H; result H rows of 4H.
std::vector<float> transpose_recurrent(const HParams& hp, const std::vector<float>& weight_hh);

} // namespace transcribe::silero_vad
