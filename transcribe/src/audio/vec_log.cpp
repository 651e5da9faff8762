/*
 * Computes scale · ln(max(x, floor)) from doubles into floats. When the CPU has AVX2 and FMA and
 * the floor is a normal float, values go eight at a time through a vectorised single-precision
 * logarithm; the tail, or everything otherwise, goes through std::log in double. scaled_logs_avx2
 * returns how many values it handled so scaled_logs can finish the rest.
 */
#include "audio/vec_log.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe::mel {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)
bool have_avx2() {
    // The static is initialised once, so the CPU query runs only on first use.
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

// Natural logarithm of positive normal floats (Cephes' single-precision polynomial).
__attribute__((target("avx2,fma"))) inline __m256 log_positive(__m256 x) {
    const __m256i bits = _mm256_castps_si256(x);
    // Shifting out the 23 mantissa bits and subtracting 126 gives the exponent that pairs with a
    // mantissa in [0.5, 1).
    __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(126)));
    // The mantissa in [0.5, 1); below sqrt(1/2) it doubles and the exponent drops by one.
    __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f000000)));
    const __m256 small = _mm256_cmp_ps(m, _mm256_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
    e = _mm256_sub_ps(e, _mm256_and_ps(small, _mm256_set1_ps(1.0f)));
    // m is now the adjusted mantissa minus one, between about -0.29 and 0.41.
    m = _mm256_sub_ps(_mm256_add_ps(m, _mm256_and_ps(small, m)), _mm256_set1_ps(1.0f));
    const __m256 z = _mm256_mul_ps(m, m);
    __m256 y = _mm256_set1_ps(7.0376836292e-2f);
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.1514610310e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.1676998740e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.2420140846e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(1.4249322787e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-1.6668057665e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(2.0000714765e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(-2.4999993993e-1f));
    y = _mm256_fmadd_ps(y, m, _mm256_set1_ps(3.3333331174e-1f));
    y = _mm256_mul_ps(_mm256_mul_ps(y, m), z);
    y = _mm256_fmadd_ps(e, _mm256_set1_ps(-2.12194440e-4f), y);
    y = _mm256_fnmadd_ps(z, _mm256_set1_ps(0.5f), y);
    return _mm256_fmadd_ps(e, _mm256_set1_ps(0.693359375f), _mm256_add_ps(m, y));
}

__attribute__((target("avx2,fma"))) size_t scaled_logs_avx2(const double* x, float* out, size_t n, double floor,
                                                             float scale) {
    const __m256d f = _mm256_set1_pd(floor);
    const __m256 s = _mm256_set1_ps(scale);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The floor is applied in double before narrowing, so no lane reaching log_positive is
        // below it.
        const __m128 lo = _mm256_cvtpd_ps(_mm256_max_pd(_mm256_loadu_pd(x + i), f));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_max_pd(_mm256_loadu_pd(x + i + 4), f));
        // _mm256_set_m128 takes the high half first, so values i..i+3 fill the low lanes and stay
        // in order.
        _mm256_storeu_ps(out + i, _mm256_mul_ps(log_positive(_mm256_set_m128(hi, lo)), s));
    }
    // e.g. n = 21 returns 16, leaving five values for the scalar loop.
    return i;
}
#else
bool have_avx2() { return false; }
// Off x86-64 GNU builds the vector path reports zero values done, so every value takes the scalar
// loop.
size_t scaled_logs_avx2(const double*, float*, size_t, double, float) { return 0; }
#endif

} // namespace

void scaled_logs(const double* x, float* out, size_t n, double floor, float scale) {
    // The vector path needs a normal single-precision floor.
    const size_t done = have_avx2() && floor >= 1.1754944e-38 ? scaled_logs_avx2(x, out, n, floor, scale) : 0;
    for (size_t i = done; i < n; ++i) out[i] = scale * static_cast<float>(std::log(std::max(x[i], floor)));
}

} // namespace transcribe::mel
