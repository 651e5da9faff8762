#include "runtime/token_choice.h"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// Largest value (NaN skipped) with the first index holding it, and the largest finite value.
struct Maxima {
    float value = k_neg_inf;
    int32_t index = -1;
    float finite = k_neg_inf;
};

// The plain loops: the reference for the vector passes, and what CPUs without AVX2 run.
Maxima scan_maxima_plain(const float* v, int32_t n, int32_t from, Maxima m) {
    for (int32_t i = from; i < n; ++i) {
        if (v[i] > m.value) {
            m.value = v[i];
            m.index = i;
        }
        if (std::isfinite(v[i]) && v[i] > m.finite) m.finite = v[i];
    }
    return m;
}

double scaled_exp_sum_plain(const float* v, int32_t n, int32_t from, float scale, float c) {
    double sum = 0;
    for (int32_t i = from; i < n; ++i) {
        const float x = v[i] * scale;
        if (std::isfinite(x)) sum += std::exp(double(x - c));
    }
    return sum;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVIK_AVX2 __attribute__((target("avx2,fma")))

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

ORVIK_AVX2 inline __m256 finite_mask(__m256 v) {
    const __m256 abs = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    return _mm256_cmp_ps(abs, _mm256_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ);
}

// exp(x) for x <= 0 to about 2 ulp; below -87.3 it stays near 1e-38 instead of reaching 0, too
// small to move any sum it is added to.
ORVIK_AVX2 inline __m256 exp_nonpositive(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.3f));
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 f = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), x);
    f = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), f);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.0000001201e-1f));
    const __m256 e = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, f), f, f), _mm256_set1_ps(1.0f));
    const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(e, _mm256_castsi256_ps(scale));
}

ORVIK_AVX2 inline float lane_max(__m256 v) {
    alignas(32) float x[8];
    _mm256_store_ps(x, v);
    float m = x[0];
    for (int i = 1; i < 8; ++i) m = x[i] > m ? x[i] : m;
    return m;
}

ORVIK_AVX2 inline double lane_sum(__m256 v) {
    alignas(32) float x[8];
    _mm256_store_ps(x, v);
    double s = 0;
    for (float f : x) s += double(f);
    return s;
}

ORVIK_AVX2 Maxima scan_maxima_avx2(const float* v, int32_t n) {
    const int32_t whole = n / 8 * 8;
    __m256 best = _mm256_set1_ps(k_neg_inf), fin = best;
    __m256i where = _mm256_set1_epi32(-1), idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i step = _mm256_set1_epi32(8);
    for (int32_t i = 0; i < whole; i += 8, idx = _mm256_add_epi32(idx, step)) {
        const __m256 x = _mm256_loadu_ps(v + i);
        const __m256 up = _mm256_cmp_ps(x, best, _CMP_GT_OQ); // strictly: a lane keeps its first maximum
        best = _mm256_blendv_ps(best, x, up);
        where = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(where), _mm256_castsi256_ps(idx), up));
        fin = _mm256_blendv_ps(fin, _mm256_max_ps(fin, x), finite_mask(x));
    }
    Maxima m;
    m.value = lane_max(best);
    m.finite = lane_max(fin);
    alignas(32) float b[8];
    alignas(32) int32_t w[8];
    _mm256_store_ps(b, best);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), where);
    for (int i = 0; i < 8; ++i)
        if (w[i] >= 0 && b[i] == m.value && (m.index < 0 || w[i] < m.index)) m.index = w[i];
    return scan_maxima_plain(v, n, whole, m);
}

// Lanes add in float over short runs only, which keeps the sum as close as double adds would.
ORVIK_AVX2 double scaled_exp_sum_avx2(const float* v, int32_t n, float scale, float c) {
    const int32_t whole = n / 8 * 8;
    const __m256 s = _mm256_set1_ps(scale), cc = _mm256_set1_ps(c);
    double total = 0;
    for (int32_t run = 0; run < whole; run += 512) {
        __m256 acc = _mm256_setzero_ps();
        for (int32_t i = run; i < whole && i < run + 512; i += 8) {
            const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(v + i), s);
            acc = _mm256_add_ps(acc, _mm256_and_ps(exp_nonpositive(_mm256_sub_ps(x, cc)), finite_mask(x)));
        }
        total += lane_sum(acc);
    }
    return total + scaled_exp_sum_plain(v, n, whole, scale, c);
}

// w[i] = exp((v[i] - m) / t) for finite v[i], else 0; block[b] = the sum of the 8 weights from 8b.
ORVIK_AVX2 double tempered_weights_avx2(const float* v, int32_t n, float m, float t, float* w, float* block) {
    const int32_t whole = n / 8 * 8;
    const __m256 mm = _mm256_set1_ps(m), tt = _mm256_set1_ps(t);
    double total = 0;
    for (int32_t i = 0; i < whole; i += 8) {
        const __m256 x = _mm256_loadu_ps(v + i);
        const __m256 e = _mm256_and_ps(exp_nonpositive(_mm256_div_ps(_mm256_sub_ps(x, mm), tt)), finite_mask(x));
        _mm256_storeu_ps(w + i, e);
        const __m128 h = _mm_add_ps(_mm256_castps256_ps128(e), _mm256_extractf128_ps(e, 1));
        const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
        const float sum = _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
        block[i / 8] = sum;
        total += double(sum);
    }
    if (whole < n) {
        float sum = 0;
        for (int32_t i = whole; i < n; ++i) sum += w[i] = std::isfinite(v[i]) ? std::exp((v[i] - m) / t) : 0.0f;
        block[whole / 8] = sum;
        total += double(sum);
    }
    return total;
}
#else
bool have_avx2() { return false; }
Maxima scan_maxima_avx2(const float*, int32_t) { return {}; }
double scaled_exp_sum_avx2(const float*, int32_t, float, float) { return 0; }
double tempered_weights_avx2(const float*, int32_t, float, float, float*, float*) { return 0; }
#endif

Maxima scan_maxima(const float* v, int32_t n) { return have_avx2() ? scan_maxima_avx2(v, n) : scan_maxima_plain(v, n, 0, {}); }

double scaled_exp_sum(const float* v, int32_t n, float scale, float c) {
    return have_avx2() ? scaled_exp_sum_avx2(v, n, scale, c) : scaled_exp_sum_plain(v, n, 0, scale, c);
}

constexpr int32_t W = 8; // weights per block of the sampling search

double tempered_weights(const float* v, int32_t n, float m, float t, float* w, float* block) {
    if (have_avx2()) return tempered_weights_avx2(v, n, m, t, w, block);
    double total = 0;
    for (int32_t b = 0; b * W < n; ++b) {
        float sum = 0;
        for (int32_t i = b * W; i < n && i < (b + 1) * W; ++i)
            sum += w[i] = std::isfinite(v[i]) ? std::exp((v[i] - m) / t) : 0.0f;
        block[b] = sum;
        total += double(sum);
    }
    return total;
}

} // namespace

int32_t first_max_index(const float* values, int32_t n) {
    if (n < 1 || std::isnan(values[0])) return 0;
    const Maxima m = scan_maxima(values, n);
    return m.index >= 0 && m.value > values[0] ? m.index : 0;
}

bool log_sum_exp(const float* values, int32_t n, float scale, float& c, double& sum) {
    c = k_neg_inf;
    sum = 0.0;
    if (n < 1) return false;
    if (scale == 1.0f) {
        c = scan_maxima(values, n).finite;
    } else {
        for (int32_t i = 0; i < n; ++i) {
            const float v = values[i] * scale;
            if (std::isfinite(v) && v > c) c = v;
        }
    }
    if (!std::isfinite(c)) return false;
    sum = scaled_exp_sum(values, n, scale, c);
    return sum > 0.0;
}

int32_t greedy_token(const float* logits, int32_t n, float& logprob) {
    logprob = k_neg_inf;
    if (n < 1) return 0;
    const Maxima m = scan_maxima(logits, n);
    const int32_t best = std::isnan(logits[0]) || m.index < 0 || !(m.value > logits[0]) ? 0 : m.index;
    if (!std::isfinite(m.finite)) return best;
    const double sum = scaled_exp_sum(logits, n, 1.0f, m.finite);
    if (sum > 0.0) logprob = logits[best] - (m.finite + float(std::log(sum)));
    return best;
}

int32_t sample_token(const float* logits, int32_t n, float temperature, std::mt19937& gen, std::vector<float>& scratch) {
    if (n < 1) return 0;
    const float m = scan_maxima(logits, n).finite;
    if (!std::isfinite(m)) return 0;
    const size_t blocks = size_t(n + W - 1) / W;
    if (scratch.size() < blocks * W + blocks) scratch.resize(blocks * W + blocks);
    float* w = scratch.data();
    float* block = w + blocks * W;
    const double sum = tempered_weights(logits, n, m, temperature, w, block);
    if (!(sum > 0.0)) {
        float lp;
        return greedy_token(logits, n, lp);
    }
    const uint64_t a = gen(), b = gen();
    const double u = (double(a) + double(b) * 4294967296.0) * 5.421010862427522e-20; // 2^-64
    const double r = sum * u;
    double running = 0.0;
    for (size_t k = 0; k < blocks; ++k) {
        if (running + double(block[k]) <= r) {
            running += double(block[k]);
            continue;
        }
        for (int32_t j = int32_t(k * W); j < n && j < int32_t((k + 1) * W); ++j) {
            running += double(w[j]);
            if (running > r) return j;
        }
    }
    return n - 1;
}

float token_probability(const float* logits, int32_t n, int32_t token) {
    float c;
    double sum;
    if (!log_sum_exp(logits, n, 1.0f, c, sum) || token < 0 || token >= n || !std::isfinite(logits[token])) return 0.0f;
    return float(std::exp(double(logits[token] - c)) / sum);
}

} // namespace transcribe
