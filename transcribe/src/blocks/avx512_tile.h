#pragma once
// What the AVX-512 kernels of the encoder nodes share (the packed product, the blocked
// attention): a scratch buffer per thread and the register-blocked multiply-add tile over a
// packed panel. Include it first, and only from sources compiled for AVX-512F.
// GCC 12 takes the deliberately undefined pass-through operand inside the unmasked AVX-512
// intrinsics for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace transcribe::blocks::avx512_tile {

// A tile is k_rows rows by k_cols columns (four vectors): 24 accumulators, and per step of depth
// four vector loads and six broadcasts feed 24 multiply-adds.
constexpr int k_rows = 6;
constexpr int k_cols = 64;

// Floats aligned to a cache line that keep their memory between calls (uninitialised: ggml may
// start fresh workers for every graph, and each would clear its buffers in vain). Kept per thread.
class Buffer {
public:
    float* get(size_t n) {
        if (size_ < n) {
            // A refusal leaves the buffer as it was, so the next call asks again.
            auto* mem = static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) & ~size_t(63)));
            if (mem == nullptr) throw std::bad_alloc();
            mem_.reset(mem);
            size_ = n;
        }
        return mem_.get();
    }

private:
    struct Free {
        void operator()(float* p) const { std::free(p); }
    };
    std::unique_ptr<float, Free> mem_;
    size_t size_ = 0;
};

// The first n of sixteen lanes.
inline __mmask16 lanes(int64_t n) {
    return static_cast<__mmask16>(n >= 16 ? 0xffffu : n <= 0 ? 0u : (1u << n) - 1u);
}

// y[r][c] = Σ_k x[r][k] · panel[k][c] for R rows and the first V vectors (16 columns each) of a
// panel laid out depth × k_cols (a step of k in a row, aligned): one chain of single-precision
// multiply-adds over k = 0 … depth-1 per value, continuing y's value unless `first`. Only the
// columns `mask` holds are read and written; the vectors past V are not computed at all.
template <int R, int V = 4>
inline void tile(const float* const* x, const float* panel, int64_t depth, float* y, size_t ldy,
                 const __mmask16* mask, bool first) {
    __m512 acc[R][V];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j)
            acc[r][j] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(mask[j], y + size_t(r) * ldy + 16 * j);
    for (int64_t k = 0; k < depth; ++k) {
        __m512 b[V];
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) b[j] = _mm512_load_ps(panel + k * k_cols + 16 * j);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512 a = _mm512_set1_ps(x[r][k]);
#pragma GCC unroll 4
            for (int j = 0; j < V; ++j) acc[r][j] = _mm512_fmadd_ps(a, b[j], acc[r][j]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int j = 0; j < V; ++j) _mm512_mask_storeu_ps(y + size_t(r) * ldy + 16 * j, mask[j], acc[r][j]);
}

using TileFn = void (*)(const float* const*, const float*, int64_t, float*, size_t, const __mmask16*, bool);
// k_tile[R] for R = 1 … k_rows rows.
constexpr TileFn k_tile[k_rows + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

} // namespace transcribe::blocks::avx512_tile
