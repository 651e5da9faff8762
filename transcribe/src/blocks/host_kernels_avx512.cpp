// Compiled with AVX-512F and FMA; called only on processors that have them.
#include "blocks/avx512_tile.h"

#include <sleef.h>

#include <algorithm>

#include "blocks/host_kernels.h"

namespace transcribe::blocks::host_kernels {

namespace {

using avx512_tile::lanes;

// Matrix products keep a block of this many steps of a panel (32 KB) in the first-level cache.
constexpr int64_t k_depth = 128;

inline const float* strip_at(const Packed& w, int64_t s) {
    return w.data + size_t(s / 4) * size_t(w.depth * 64) + size_t(s % 4) * 16;
}

// G strips from s on: G accumulators, one load and one multiply-add each per step of k.
template <int G>
void gemv_strips(const Packed& w, const float* x, float* y, int64_t s, bool accumulate) {
    const float* b[G];
    __m512 acc[G];
    __mmask16 mask[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
        b[g] = strip_at(w, s + g);
        mask[g] = lanes(w.outputs - 16 * (s + g));
        acc[g] = accumulate ? _mm512_maskz_loadu_ps(mask[g], y + 16 * (s + g)) : _mm512_setzero_ps();
    }
    for (int64_t k = 0; k < w.depth; ++k) {
        const __m512 xk = _mm512_set1_ps(x[k]);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) acc[g] = _mm512_fmadd_ps(xk, _mm512_load_ps(b[g] + k * 64), acc[g]);
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) _mm512_mask_storeu_ps(y + 16 * (s + g), mask[g], acc[g]);
}

using StripsFn = void (*)(const Packed&, const float*, float*, int64_t, bool);
constexpr StripsFn k_strips[9] = {nullptr,          gemv_strips<1>, gemv_strips<2>, gemv_strips<3>, gemv_strips<4>,
                                  gemv_strips<5>, gemv_strips<6>, gemv_strips<7>, gemv_strips<8>};

void gemv(const Packed& w, const float* x, float* y, int64_t s0, int64_t s1, bool accumulate) {
    for (int64_t s = s0; s < s1; s += 8) k_strips[std::min<int64_t>(8, s1 - s)](w, x, y, s, accumulate);
}

// avx512_tile::tile over the live vectors of a panel alone: a product whose last panel holds one
// class, or a share that ends inside a panel, pays for its own outputs only.
using avx512_tile::TileFn;
using avx512_tile::tile;
template <int R> constexpr TileFn k_row_tiles[5] = {nullptr, tile<R, 1>, tile<R, 2>, tile<R, 3>, tile<R, 4>};
constexpr const TileFn* k_tiles[7] = {nullptr, k_row_tiles<1>, k_row_tiles<2>, k_row_tiles<3>,
                                      k_row_tiles<4>, k_row_tiles<5>, k_row_tiles<6>};
constexpr int k_rows = avx512_tile::k_rows;

void gemm(const Packed& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy, int64_t s0, int64_t s1) {
    for (int64_t p = s0 / 4; p * 4 < s1; ++p) {
        // The panel's strips [a, b) that are the caller's.
        const int64_t a = std::max(s0, 4 * p) - 4 * p, b = std::min(s1, 4 * p + 4) - 4 * p;
        __mmask16 mask[4];
        for (int64_t j = a; j < b; ++j) mask[j - a] = lanes(w.outputs - 16 * (4 * p + j));
        const float* panel = w.data + size_t(p) * size_t(w.depth * 64) + size_t(16 * a);
        float* out = y + size_t(64 * p + 16 * a);
        for_each_tile<k_rows>(x, ldx, m, w.depth, k_depth,
                              [&](int rows, const float* const* xr, int64_t r, int64_t k0, int64_t depth, bool first) {
                                  k_tiles[rows][b - a](xr, panel + k0 * 64, depth, out + size_t(r) * ldy, ldy, mask,
                                                       first);
                              });
    }
}

inline __m512 sigmoid(__m512 z) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, Sleef_expf16_u10avx512f(_mm512_sub_ps(_mm512_setzero_ps(), z))));
}

void lstm_cell(const float* gates, const float* c, float* h_out, float* c_out, int units) {
    const __mmask16 m = lanes(units);
    const __m512 i = sigmoid(_mm512_loadu_ps(gates));
    const __m512 f = sigmoid(_mm512_loadu_ps(gates + 16));
    const __m512 g = Sleef_tanhf16_u10avx512f(_mm512_loadu_ps(gates + 32));
    const __m512 o = sigmoid(_mm512_loadu_ps(gates + 48));
    const __m512 cell = _mm512_add_ps(_mm512_mul_ps(f, _mm512_maskz_loadu_ps(m, c)), _mm512_mul_ps(i, g));
    _mm512_mask_storeu_ps(c_out, m, cell);
    _mm512_mask_storeu_ps(h_out, m, _mm512_mul_ps(o, Sleef_tanhf16_u10avx512f(cell)));
}

} // namespace

const Table k_avx512 = {gemv, gemm, lstm_cell};

} // namespace transcribe::blocks::host_kernels
