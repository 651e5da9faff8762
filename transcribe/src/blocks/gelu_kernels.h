#pragma once
// The per-instruction-set GELU loops behind blocks/gelu.h; each is compiled for its own
// instruction set and chosen at run time.
#include <cstdint>

namespace transcribe::blocks::gelu_kernels {

// GELU(x) from e = erfc(|x|/√2): x/2 · e below zero, x · (1 − e/2) from zero on. One erfc call
// keeps both tails accurate (1 + erf(x/√2) cancels for negative x). The rounding of |x|/√2 to
// float would cost up to 2z² ulps in the negative tail, so the product is kept as z + z_lo and
// erfc(z + z_lo) taken as erfc(z) · (1 − r(z) · z_lo), with r(z) = 2/√π · exp(−z²) / erfc(z)
// ≈ z + √(z² + 4/π) (a few per cent off at most, which z_lo's size makes harmless). |x| is
// clamped where erfc has long underflowed, which also keeps ±∞ finite inside; clamping −∞ to
// the lowest finite value gives the limit −0 there instead of −∞ · 0. (The scalar and AVX2 loops;
// the AVX-512 one works in double instead, see gelu_avx512.cpp.)
constexpr float k_rsqrt2_hi = 0.70710678118654752f;
constexpr float k_rsqrt2_lo = static_cast<float>(0.70710678118654752440 - double(k_rsqrt2_hi));
constexpr float k_4_over_pi = 1.27323954473516268f;
constexpr float k_clamp = 16.0f;

void values_avx512(const float* x, float* y, int64_t n);
void values_avx2(const float* x, float* y, int64_t n);
void values_scalar(const float* x, float* y, int64_t n);

} // namespace transcribe::blocks::gelu_kernels
