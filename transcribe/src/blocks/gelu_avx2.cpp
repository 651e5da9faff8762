// Compiled with AVX2 and FMA; called only on processors that have both.
#include <immintrin.h>
#include <sleef.h>

#include <algorithm>
#include <cfloat>

#include "blocks/gelu_kernels.h"

namespace transcribe::blocks::gelu_kernels {

namespace {

inline __m256 gelu8(__m256 x) {
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 c_hi = _mm256_set1_ps(k_rsqrt2_hi), c_lo = _mm256_set1_ps(k_rsqrt2_lo);
    const __m256 a = _mm256_min_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(k_clamp));
    const __m256 z = _mm256_mul_ps(a, c_hi);
    const __m256 z_lo = _mm256_fmadd_ps(a, c_lo, _mm256_fmsub_ps(a, c_hi, z));
    const __m256 r = _mm256_add_ps(z, _mm256_sqrt_ps(_mm256_fmadd_ps(z, z, _mm256_set1_ps(k_4_over_pi))));
    const __m256 e = _mm256_mul_ps(Sleef_erfcf8_u15avx2(z), _mm256_fnmadd_ps(r, z_lo, one));
    const __m256 neg = _mm256_mul_ps(_mm256_mul_ps(half, _mm256_max_ps(x, _mm256_set1_ps(-FLT_MAX))), e);
    const __m256 pos = _mm256_mul_ps(x, _mm256_fnmadd_ps(half, e, one));
    return _mm256_blendv_ps(pos, neg, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
}

} // namespace

void values_avx2(const float* x, float* y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, gelu8(_mm256_loadu_ps(x + i)));
    if (i < n) {
        // The tail goes through the same vector code so a value's result never depends on where
        // a thread's share ends.
        alignas(32) float buf[8] = {};
        std::copy(x + i, x + n, buf);
        _mm256_store_ps(buf, gelu8(_mm256_load_ps(buf)));
        std::copy(buf, buf + (n - i), y + i);
    }
}

} // namespace transcribe::blocks::gelu_kernels
