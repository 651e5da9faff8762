// Compiled with AVX-512F; called only on processors that have it.
// GCC 12 takes the deliberately undefined pass-through operand inside the unmasked AVX-512
// intrinsics for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cfloat>

#include "blocks/gelu_kernels.h"

namespace transcribe::blocks::gelu_kernels {

namespace {

// GELU(x) = x · Φ(x) with every step in double and one rounding to float at the end, which also
// makes the splitting of x/√2 unnecessary. Φ comes from e = erfc(z), z = |x|/√2:
//   erfc(z) = t · exp((t − 1) · Q(s) − z²),  t = 1 / (1 + z/2),  s = (t − 0.58) / 0.42 ∈ [−1, 1],
// Q fitted (Chebyshev nodes, 40-digit targets) to relative error below 1e-9 in erfc on
// [0, 10.5]; beyond that the negative half underflows float, so e is 0 there. With t from one
// refinement of the reciprocal estimate and the exp below, e is within 5e-9 of erfc(z).
// This is several times cheaper than SLEEF's erfc (one exp polynomial and one reciprocal step,
// no double-float arithmetic) and more accurate once rounded.
constexpr double k_z_cut = 10.5;
constexpr double k_rsqrt2 = 0.70710678118654752440;
constexpr double k_s_scale = 2.380952380952381, k_s_shift = -1.380952380952381;
constexpr double k_q[] = {1.3408494907824304,    -0.02726949237483148,    -0.06706972872909978,
                          0.004710380097017665,  0.0076418468785918086,   -0.001589637932167953,
                          -0.0009589209128317974, 0.0004405065098314285,  8.689832715000019e-05,
                          -9.267620111132192e-05, -1.6209114106788123e-06, 1.1290081536468958e-05};
constexpr int k_q_n = sizeof k_q / sizeof k_q[0];

// exp(a) for a in [−115, 0]: 2^k · p(r), |r| <= ln2/2, p the Taylor series to r^8 (relative error
// below 3e-10), the power of two applied by scalef.
inline __m512d exp_pd(__m512d a) {
    const __m512d k = _mm512_roundscale_pd(_mm512_mul_pd(a, _mm512_set1_pd(1.4426950408889634)),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_fnmadd_pd(k, _mm512_set1_pd(0.6931471805599453), a);
    r = _mm512_fnmadd_pd(k, _mm512_set1_pd(2.3190468138462996e-17), r);
    constexpr double inv_fact[] = {1.0, 1.0, 0.5, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040, 1.0 / 40320};
    __m512d p = _mm512_set1_pd(inv_fact[8]);
    for (int i = 7; i >= 0; --i) p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(inv_fact[i]));
    return _mm512_scalef_pd(p, k);
}

inline __m512d gelu8(__m512d x) {
    const __m512d one = _mm512_set1_pd(1.0), half = _mm512_set1_pd(0.5);
    const __m512d z_raw = _mm512_mul_pd(_mm512_abs_pd(x), _mm512_set1_pd(k_rsqrt2));
    const __m512d z = _mm512_min_pd(z_raw, _mm512_set1_pd(k_z_cut)); // NaN becomes the cut; x carries it
    const __m512d d = _mm512_fmadd_pd(z, half, one);
    __m512d t = _mm512_rcp14_pd(d);
    t = _mm512_fmadd_pd(t, _mm512_fnmadd_pd(d, t, one), t); // relative error below 4e-9
    const __m512d s = _mm512_fmadd_pd(t, _mm512_set1_pd(k_s_scale), _mm512_set1_pd(k_s_shift));
    __m512d q = _mm512_set1_pd(k_q[k_q_n - 1]);
    for (int i = k_q_n - 2; i >= 0; --i) q = _mm512_fmadd_pd(q, s, _mm512_set1_pd(k_q[i]));
    const __m512d arg = _mm512_fnmadd_pd(z, z, _mm512_mul_pd(_mm512_sub_pd(t, one), q));
    __m512d e = _mm512_mul_pd(t, exp_pd(arg));
    e = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(z_raw, _mm512_set1_pd(k_z_cut), _CMP_LE_OQ), e);
    // Below 2^-26, Φ(x) = 1/2 · (1 ± z·2/√π) rounds like 1/2 for every float x, and exactly 1/2 keeps
    // the halving of odd denormals a tie, as it is for the true value.
    e = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(z_raw, _mm512_set1_pd(0x1p-26), _CMP_LT_OQ), e, one);
    // −∞ is taken as the lowest finite value so that the negative half gives −0, not −∞ · 0.
    const __m512d neg = _mm512_mul_pd(_mm512_mul_pd(half, _mm512_max_pd(_mm512_set1_pd(-DBL_MAX), x)), e);
    const __m512d pos = _mm512_mul_pd(x, _mm512_fnmadd_pd(half, e, one));
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_LT_OQ), pos, neg);
}

inline __m512 gelu16(__m512 x) {
    const __m512d lo = gelu8(_mm512_cvtps_pd(_mm512_castps512_ps256(x)));
    const __m512d hi = gelu8(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(x), 1))));
    const __m512d both = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(lo))),
                                            _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1);
    return _mm512_castpd_ps(both);
}

} // namespace

void values_avx512(const float* x, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, gelu16(_mm512_loadu_ps(x + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m, gelu16(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

} // namespace transcribe::blocks::gelu_kernels
