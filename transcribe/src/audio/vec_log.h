#pragma once
// Logarithms of a frame's band energies, eight at a time where the CPU has AVX2.
#include <cstddef>

namespace transcribe::mel {

// out[i] = scale · log(max(x[i], floor)) for n values, to about 1e-7 relative (single precision).
void scaled_logs(const double* x, float* out, size_t n, double floor, float scale);

} // namespace transcribe::mel
