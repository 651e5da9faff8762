#pragma once
// The per-instruction-set loops behind blocks/host_matrix.h and blocks/host_lstm.h; each set is
// compiled for its own instruction set and chosen at run time. Every kernel computes an output as
// fma(x[k], w[k][o], acc) for k = 0, 1, …: the same bits in all three.
#include <cstddef>
#include <cstdint>

namespace transcribe::blocks::host_kernels {

// A packed matrix (HostMatrix): panel p holds outputs [64p, 64p + 64), `depth` steps of k of 64
// floats each; `outputs` outputs in all.
struct Packed {
    const float* data = nullptr;
    int64_t depth = 0;
    int64_t outputs = 0;
};

struct Table {
    // host_gemv over strips [s0, s1).
    void (*gemv)(const Packed& w, const float* x, float* y, int64_t s0, int64_t s1, bool accumulate);
    // host_gemm over rows [0, m) and strips [s0, s1).
    void (*gemm)(const Packed& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy, int64_t s0, int64_t s1);
    // The cell of a recurrent (LSTM) layer for up to 16 units: gates holds the 16 input, forget,
    // cell and output gate values of the units one after the other (64 floats); c the cell state.
    //   c' = σ(f) · c + σ(i) · tanh(g),  h' = σ(o) · tanh(c')
    void (*lstm_cell)(const float* gates, const float* c, float* h_out, float* c_out, int units);
};

// Calls tile(rows, x, r, k0, steps, first) over a matrix product's blocks of `block` steps of k (a
// panel's block stays in the first-level cache) and, within each, its tiles of up to R rows of x
// (m rows, stride ldx): x holds the tile's row pointers from step k0 on, `first` whether the block
// is the first (the chain starts from zero there, and continues from y after).
template <int R, typename Tile>
inline void for_each_tile(const float* x, size_t ldx, int64_t m, int64_t depth, int64_t block, Tile tile) {
    for (int64_t k0 = 0; k0 < depth; k0 += block) {
        const int64_t steps = depth - k0 < block ? depth - k0 : block;
        for (int64_t r = 0; r < m; r += R) {
            const int rows = int(m - r < R ? m - r : R);
            const float* xr[R];
            for (int i = 0; i < rows; ++i) xr[i] = x + size_t(r + i) * ldx + size_t(k0);
            tile(rows, xr, r, k0, steps, k0 == 0);
        }
    }
}

// The table of blocks/host_matrix.h's choice (host_kernels_in_use).
const Table& table_in_use();

extern const Table k_avx512;
extern const Table k_avx2;
extern const Table k_generic;

} // namespace transcribe::blocks::host_kernels
