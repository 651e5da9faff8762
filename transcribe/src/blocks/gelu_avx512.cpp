// Compiled with AVX-512F; called only on processors that have it.
// GCC 12 takes the deliberately undefined pass-through operand inside the unmasked AVX-512
// intrinsics for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <sleef.h>

#include <cfloat>

#include "blocks/gelu_kernels.h"

namespace transcribe::blocks::gelu_kernels {

namespace {

inline __m512 gelu16(__m512 x) {
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    const __m512 c_hi = _mm512_set1_ps(k_rsqrt2_hi), c_lo = _mm512_set1_ps(k_rsqrt2_lo);
    const __m512 abs_x = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)));
    const __m512 a = _mm512_min_ps(abs_x, _mm512_set1_ps(k_clamp));
    const __m512 z = _mm512_mul_ps(a, c_hi);
    const __m512 z_lo = _mm512_fmadd_ps(a, c_lo, _mm512_fmsub_ps(a, c_hi, z));
    const __m512 r = _mm512_add_ps(z, _mm512_sqrt_ps(_mm512_fmadd_ps(z, z, _mm512_set1_ps(k_4_over_pi))));
    const __m512 e = _mm512_mul_ps(Sleef_erfcf16_u15avx512f(z), _mm512_fnmadd_ps(r, z_lo, one));
    const __m512 neg = _mm512_mul_ps(_mm512_mul_ps(half, _mm512_max_ps(x, _mm512_set1_ps(-FLT_MAX))), e);
    const __m512 pos = _mm512_mul_ps(x, _mm512_fnmadd_ps(half, e, one));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ), pos, neg);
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
