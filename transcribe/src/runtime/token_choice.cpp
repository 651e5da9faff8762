#include "runtime/token_choice.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

std::atomic<TokenChoiceIsa> g_limit{TokenChoiceIsa::avx512};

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
    return yes && g_limit.load(std::memory_order_relaxed) >= TokenChoiceIsa::avx2;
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
#define ORVIK_AVX512 __attribute__((target("avx512f,avx2,fma")))
// GCC 12's AVX-512 intrinsics start some results from an "undefined" register it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

bool have_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes && g_limit.load(std::memory_order_relaxed) >= TokenChoiceIsa::avx512;
}

// The AVX-512 passes below assume what the callers check first: no +inf among the values, so
// that every argument of the exponential is <= 0, and -inf or NaN can only make it -inf or NaN.

ORVIK_AVX512 inline __mmask16 lanes_left(int32_t left) { return left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1); }

// 16 values from v + i, -inf past the end.
ORVIK_AVX512 inline __m512 load_or_neg_inf(const float* v, int32_t i, int32_t n) {
    return i + 16 <= n ? _mm512_loadu_ps(v + i) : _mm512_mask_loadu_ps(_mm512_set1_ps(k_neg_inf), lanes_left(n - i), v + i);
}

// exp(x) for x <= 0 to about 2 ulp, and exactly 0 below -87.3 and for -inf and NaN: too small to
// move any sum it is added to, or to be drawn.
ORVIK_AVX512 inline __m512 exp_nonpositive16(__m512 x) {
    const __mmask16 live = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3f), _CMP_GE_OQ);
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 f = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), x);
    f = _mm512_fnmadd_ps(k, _mm512_set1_ps(-2.12194440e-4f), f);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 e = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, f), f, f), _mm512_set1_ps(1.0f));
    return _mm512_maskz_scalef_ps(live, e, k);
}

// The largest value, NaN skipped (-inf when there is none). Four chains keep the loads flowing.
ORVIK_AVX512 float max_value_avx512(const float* v, int32_t n) {
    __m512 a0 = _mm512_set1_ps(k_neg_inf), a1 = a0, a2 = a0, a3 = a0;
    int32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        // vmaxps returns its second operand when the first is NaN.
        a0 = _mm512_max_ps(_mm512_loadu_ps(v + i), a0);
        a1 = _mm512_max_ps(_mm512_loadu_ps(v + i + 16), a1);
        a2 = _mm512_max_ps(_mm512_loadu_ps(v + i + 32), a2);
        a3 = _mm512_max_ps(_mm512_loadu_ps(v + i + 48), a3);
    }
    for (; i < n; i += 16) a0 = _mm512_max_ps(load_or_neg_inf(v, i, n), a0);
    return _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(a0, a1), _mm512_max_ps(a2, a3)));
}

// Σ exp(v * scale - c) with c = max * scale for 0 <= scale <= 1, and the first index holding
// `target` (-1 when none does), in one pass. Lanes add in float over 1,024 values at most, which
// keeps the sum as close as double adds would.
ORVIK_AVX512 double exp_sum_avx512(const float* v, int32_t n, float scale, float c, float target, int32_t& index) {
    const __m512 s = _mm512_set1_ps(scale), cc = _mm512_set1_ps(c), tt = _mm512_set1_ps(target);
    __m512d total = _mm512_setzero_pd();
    index = -1;
    for (int32_t run = 0; run < n; run += 1024) {
        __m512 acc = _mm512_setzero_ps();
        for (int32_t i = run; i < n && i < run + 1024; i += 16) {
            const __m512 x = load_or_neg_inf(v, i, n);
            if (index < 0) {
                const uint32_t hit = _mm512_mask_cmp_ps_mask(lanes_left(n - i), x, tt, _CMP_EQ_OQ);
                if (hit != 0) index = i + __builtin_ctz(hit);
            }
            acc = _mm512_add_ps(acc, exp_nonpositive16(_mm512_sub_ps(_mm512_mul_ps(x, s), cc)));
        }
        total = _mm512_add_pd(total, _mm512_cvtps_pd(_mm512_castps512_ps256(acc)));
        total = _mm512_add_pd(total, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1))));
    }
    return _mm512_reduce_add_pd(total);
}

constexpr int32_t k_block = 256; // weights per block of the sampling search

// exp((v - m) * inv_t) for the 16 values from i (0 past the end).
ORVIK_AVX512 inline __m512 tempered16(const float* v, int32_t i, int32_t n, __m512 m, __m512 inv_t) {
    return exp_nonpositive16(_mm512_mul_ps(_mm512_sub_ps(load_or_neg_inf(v, i, n), m), inv_t));
}

// block[b] = the sum of the tempered weights of values [256 b, 256 b + 256); returns their total.
ORVIK_AVX512 double tempered_block_sums_avx512(const float* v, int32_t n, float m, float inv_t, float* block) {
    const __m512 mm = _mm512_set1_ps(m), it = _mm512_set1_ps(inv_t);
    double total = 0;
    for (int32_t b = 0; b * k_block < n; ++b) {
        __m512 acc = _mm512_setzero_ps();
        for (int32_t i = b * k_block; i < n && i < (b + 1) * k_block; i += 16) acc = _mm512_add_ps(acc, tempered16(v, i, n, mm, it));
        block[b] = _mm512_reduce_add_ps(acc);
        total += double(block[b]);
    }
    return total;
}

// The weights of block b, as tempered_block_sums_avx512 computed them.
ORVIK_AVX512 void tempered_block_avx512(const float* v, int32_t n, float m, float inv_t, int32_t b, float* w) {
    const __m512 mm = _mm512_set1_ps(m), it = _mm512_set1_ps(inv_t);
    for (int32_t i = b * k_block; i < n && i < (b + 1) * k_block; i += 16) _mm512_storeu_ps(w + (i - b * k_block), tempered16(v, i, n, mm, it));
}
#pragma GCC diagnostic pop
#else
bool have_avx512() { return false; }
float max_value_avx512(const float*, int32_t) { return 0; }
double exp_sum_avx512(const float*, int32_t, float, float, float, int32_t& index) { return index = -1, 0.0; }
constexpr int32_t k_block = 256;
double tempered_block_sums_avx512(const float*, int32_t, float, float, float*) { return 0; }
void tempered_block_avx512(const float*, int32_t, float, float, int32_t, float*) {}
#endif

#if !(defined(__x86_64__) && defined(__GNUC__))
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

// The fast path's figures: the largest value (NaN skipped), when it is finite.
bool finite_max_avx512(const float* v, int32_t n, float& m) {
    if (!have_avx512()) return false;
    m = max_value_avx512(v, n);
    return std::isfinite(m);
}

// Draws r in [0, total) and walks the weights to the first index where the running sum exceeds it.
template <class Weights>
int32_t draw(std::mt19937& gen, double total, const float* block, int32_t blocks, int32_t per_block, int32_t n, float* w,
             const Weights& weights_of) {
    const uint64_t a = gen(), b = gen();
    const double u = (double(a) + double(b) * 4294967296.0) * 5.421010862427522e-20; // 2^-64
    const double r = total * u;
    double running = 0.0;
    for (int32_t k = 0; k < blocks; ++k) {
        if (running + double(block[k]) <= r) {
            running += double(block[k]);
            continue;
        }
        // Rounding may leave the draw a hair past this block's end: the walk then goes on into the next.
        for (; k < blocks; ++k) {
            const float* wk = weights_of(k, w);
            for (int32_t j = k * per_block; j < n && j < (k + 1) * per_block; ++j) {
                running += double(wk[j - k * per_block]);
                if (running > r) return j;
            }
        }
    }
    return n - 1;
}

} // namespace

void limit_token_choice_isa(TokenChoiceIsa most) { g_limit.store(most, std::memory_order_relaxed); }

int32_t first_max_index(const float* values, int32_t n) {
    if (n < 1 || std::isnan(values[0])) return 0;
    if (have_avx512()) {
        const float m = max_value_avx512(values, n);
        int32_t index = -1;
        if (m > k_neg_inf)
            for (int32_t i = 0; i < n && index < 0; ++i)
                if (values[i] == m) index = i;
        return index < 0 ? 0 : index;
    }
    const Maxima m = scan_maxima(values, n);
    return m.index >= 0 && m.value > values[0] ? m.index : 0;
}

bool log_sum_exp(const float* values, int32_t n, float scale, float& c, double& sum) {
    c = k_neg_inf;
    sum = 0.0;
    if (n < 1) return false;
    float m;
    // For 0 <= scale <= 1 the largest scaled value is the scaled largest value, and no finite
    // value overflows when scaled.
    if (scale >= 0.0f && scale <= 1.0f && finite_max_avx512(values, n, m)) {
        c = m * scale;
        int32_t unused;
        sum = exp_sum_avx512(values, n, scale, c, k_neg_inf, unused);
        return sum > 0.0;
    }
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
    float m;
    if (!std::isnan(logits[0]) && finite_max_avx512(logits, n, m)) {
        // One pass after the maximum: the normalisation and the first index holding the maximum.
        int32_t best;
        const double sum = exp_sum_avx512(logits, n, 1.0f, m, m, best);
        if (sum > 0.0) logprob = logits[best] - (m + float(std::log(sum)));
        return best;
    }
    const Maxima mx = scan_maxima(logits, n);
    const int32_t best = std::isnan(logits[0]) || mx.index < 0 || !(mx.value > logits[0]) ? 0 : mx.index;
    if (!std::isfinite(mx.finite)) return best;
    const double sum = scaled_exp_sum(logits, n, 1.0f, mx.finite);
    if (sum > 0.0) logprob = logits[best] - (mx.finite + float(std::log(sum)));
    return best;
}

int32_t sample_token(const float* logits, int32_t n, float temperature, std::mt19937& gen, std::vector<float>& scratch) {
    if (n < 1) return 0;
    float m;
    const float inv_t = 1.0f / temperature;
    if (temperature > 0.0f && std::isfinite(inv_t) && finite_max_avx512(logits, n, m)) {
        // Block sums only; the weights of the one block the draw lands in are computed again.
        const int32_t blocks = (n + k_block - 1) / k_block;
        if (scratch.size() < size_t(blocks)) scratch.resize(size_t(blocks));
        const double total = tempered_block_sums_avx512(logits, n, m, inv_t, scratch.data());
        alignas(64) float w[k_block];
        return draw(gen, total, scratch.data(), blocks, k_block, n, w, [&](int32_t b, float* out) {
            tempered_block_avx512(logits, n, m, inv_t, b, out);
            return static_cast<const float*>(out);
        });
    }
    m = scan_maxima(logits, n).finite;
    if (!std::isfinite(m)) return 0;
    const int32_t blocks = (n + W - 1) / W;
    if (scratch.size() < size_t(blocks) * W + size_t(blocks)) scratch.resize(size_t(blocks) * W + size_t(blocks));
    float* w = scratch.data();
    float* block = w + size_t(blocks) * W;
    const double sum = tempered_weights(logits, n, m, temperature, w, block);
    if (!(sum > 0.0)) {
        float lp;
        return greedy_token(logits, n, lp);
    }
    return draw(gen, sum, block, blocks, W, n, nullptr, [&](int32_t b, float*) { return static_cast<const float*>(w + size_t(b) * W); });
}

float token_probability(const float* logits, int32_t n, int32_t token) {
    float c;
    double sum;
    if (!log_sum_exp(logits, n, 1.0f, c, sum) || token < 0 || token >= n || !std::isfinite(logits[token])) return 0.0f;
    return float(std::exp(double(logits[token] - c)) / sum);
}

} // namespace transcribe
