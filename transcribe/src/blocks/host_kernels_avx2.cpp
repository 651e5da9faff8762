// Compiled with AVX2 and FMA; called only on processors that have them.
#include <immintrin.h>
#include <sleef.h>

#include <algorithm>

#include "blocks/host_kernels.h"

namespace transcribe::blocks::host_kernels {

namespace {

// A block of 128 steps of k over one strip spans 128 · 64 floats of its panel, because panel rows
// are 64 floats apart.
constexpr int64_t k_depth = 128;
// Six rows times two vectors gives twelve accumulators. That leaves room among the 16 vector
// registers for the strip's two loads and the broadcast.
constexpr int k_rows = 6;

inline const float* strip_at(const Packed& w, int64_t s) {
    // Strip s lies in panel s / 4, and each panel holds depth · 64 floats; it starts at column (s
    // % 4) · 16. For example, s = 5 is panel 1 at offset 16, and its step k is a further k · 64
    // floats on.
    return w.data + size_t(s / 4) * size_t(w.depth * 64) + size_t(s % 4) * 16;
}

// Lane masks for the first n of eight lanes.
inline __m256i lanes8(int64_t n) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // The signed compare n > index sets lanes 0 to n − 1; for n = 3, that is lanes 0, 1 and 2. The
    // clamp makes n ≤ 0 give no lanes and n ≥ 8 give all of them.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(std::clamp<int64_t>(n, 0, 8))), index);
}

// Which of a strip's 16 outputs exist: its two halves' masks.
struct StripMask {
    __m256i lo, hi;
    // For valid = 11, lo has all 8 lanes and hi has 3. valid ≤ 0, a strip wholly past the outputs,
    // masks everything.
    explicit StripMask(int64_t valid) : lo(lanes8(valid)), hi(lanes8(valid - 8)) {}
};

inline void load_strip(const float* y, const StripMask& m, __m256& lo, __m256& hi) {
    // Masked lanes are neither read nor written, so y needs no room past w.outputs.
    lo = _mm256_maskload_ps(y, m.lo);
    hi = _mm256_maskload_ps(y + 8, m.hi);
}

inline void store_strip(float* y, const StripMask& m, __m256 lo, __m256 hi) {
    _mm256_maskstore_ps(y, m.lo, lo);
    _mm256_maskstore_ps(y + 8, m.hi, hi);
}

template <int G>
void gemv_strips(const Packed& w, const float* x, float* y, int64_t s, bool accumulate) {
    const float* b[G];
    __m256 lo[G], hi[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        b[g] = strip_at(w, s + g);
        if (accumulate) {
            // With accumulate set, the chain continues from the values already in y.
            load_strip(y + 16 * (s + g), StripMask(w.outputs - 16 * (s + g)), lo[g], hi[g]);
        } else {
            lo[g] = _mm256_setzero_ps();
            hi[g] = _mm256_setzero_ps();
        }
    }
    for (int64_t k = 0; k < w.depth; ++k) {
        const __m256 xk = _mm256_broadcast_ss(x + k);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            // These are aligned loads, so the packed data must be 32-byte aligned. A strip's
            // 16-float offset keeps that alignment.
            lo[g] = _mm256_fmadd_ps(xk, _mm256_load_ps(b[g] + k * 64), lo[g]);
            hi[g] = _mm256_fmadd_ps(xk, _mm256_load_ps(b[g] + k * 64 + 8), hi[g]);
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) store_strip(y + 16 * (s + g), StripMask(w.outputs - 16 * (s + g)), lo[g], hi[g]);
}

using StripsFn = void (*)(const Packed&, const float*, float*, int64_t, bool);
// The index is the number of strips in the group, from 1 to 4.
constexpr StripsFn k_strips[5] = {nullptr, gemv_strips<1>, gemv_strips<2>, gemv_strips<3>, gemv_strips<4>};

void gemv(const Packed& w, const float* x, float* y, int64_t s0, int64_t s1, bool accumulate) {
    // Strips are taken four at a time and the last group takes the rest. For example, s0 = 0 and
    // s1 = 6 give a group of 4, then a group of 2.
    for (int64_t s = s0; s < s1; s += 4) k_strips[std::min<int64_t>(4, s1 - s)](w, x, y, s, accumulate);
}

// R rows of one strip over `depth` steps of k: twelve accumulators at most.
template <int R>
void tile(const float* const* x, const float* strip, int64_t depth, float* y, size_t ldy, const StripMask& m,
          bool first) {
    __m256 lo[R], hi[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        // Later blocks of k reload the partial sums from y. Each output's fma chain therefore runs
        // over k in order across blocks, giving the same bits as gemv.
        if (first) {
            lo[r] = _mm256_setzero_ps();
            hi[r] = _mm256_setzero_ps();
        } else {
            load_strip(y + size_t(r) * ldy, m, lo[r], hi[r]);
        }
    }
    for (int64_t k = 0; k < depth; ++k) {
        // The strip's two vectors at step k are loaded once and shared by all R rows.
        const __m256 b0 = _mm256_load_ps(strip + k * 64), b1 = _mm256_load_ps(strip + k * 64 + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 a = _mm256_broadcast_ss(x[r] + k);
            lo[r] = _mm256_fmadd_ps(a, b0, lo[r]);
            hi[r] = _mm256_fmadd_ps(a, b1, hi[r]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) store_strip(y + size_t(r) * ldy, m, lo[r], hi[r]);
}

using TileFn = void (*)(const float* const*, const float*, int64_t, float*, size_t, const StripMask&, bool);
// The index is the tile's row count, from 1 to k_rows.
constexpr TileFn k_tile[k_rows + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

void gemm(const Packed& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy, int64_t s0, int64_t s1) {
    // Each strip is swept over all row tiles and k-blocks before the next, so its mask and base
    // pointer are computed once.
    for (int64_t s = s0; s < s1; ++s) {
        const StripMask mask(w.outputs - 16 * s);
        const float* strip = strip_at(w, s);
        float* out = y + size_t(16 * s);
        for_each_tile<k_rows>(x, ldx, m, w.depth, k_depth,
                              [&](int rows, const float* const* xr, int64_t r, int64_t k0, int64_t depth, bool first) {
                                  k_tile[rows](xr, strip + k0 * 64, depth, out + size_t(r) * ldy, ldy, mask, first);
                              });
    }
}

inline __m256 sigmoid(__m256 z) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // This computes 1 / (1 + exp(−z)).
    return _mm256_div_ps(one, _mm256_add_ps(one, Sleef_expf8_u10avx2(_mm256_sub_ps(_mm256_setzero_ps(), z))));
}

void lstm_cell(const float* gates, const float* c, float* h_out, float* c_out, int units) {
    for (int half = 0; half < 2; ++half) {
        const int o = 8 * half;
        // The first eight units go in half 0 and the rest in half 1. For units = 10, the halves
        // get 8 and 2 lanes.
        const __m256i m = lanes8(units - o);
        // The gates are loaded without a mask, so all 64 floats of gates are read whatever units
        // is.
        const __m256 i = sigmoid(_mm256_loadu_ps(gates + o));
        const __m256 f = sigmoid(_mm256_loadu_ps(gates + 16 + o));
        const __m256 g = Sleef_tanhf8_u10avx2(_mm256_loadu_ps(gates + 32 + o));
        const __m256 out = sigmoid(_mm256_loadu_ps(gates + 48 + o));
        // Only c is loaded under the mask, so no cell state is read past units.
        const __m256 cell = _mm256_add_ps(_mm256_mul_ps(f, _mm256_maskload_ps(c + o, m)), _mm256_mul_ps(i, g));
        _mm256_maskstore_ps(c_out + o, m, cell);
        _mm256_maskstore_ps(h_out + o, m, _mm256_mul_ps(out, Sleef_tanhf8_u10avx2(cell)));
    }
}

} // namespace

const Table k_avx2 = {gemv, gemm, lstm_cell};

} // namespace transcribe::blocks::host_kernels
