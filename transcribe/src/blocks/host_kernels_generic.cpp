// The host products on any processor: plain loops with the fused multiply-add of the C library,
// one output at a time, in the order the vector kernels keep.
#include <sleef.h>

#include <algorithm>
#include <cmath>

#include "blocks/host_kernels.h"

namespace transcribe::blocks::host_kernels {

namespace {

inline const float* column_at(const Packed& w, int64_t o) {
    return w.data + size_t(o / 64) * size_t(w.depth * 64) + size_t(o % 64);
}

inline float chain(const Packed& w, int64_t o, const float* x, float acc) {
    const float* col = column_at(w, o);
    for (int64_t k = 0; k < w.depth; ++k) acc = std::fma(x[k], col[k * 64], acc);
    return acc;
}

void gemv(const Packed& w, const float* x, float* y, int64_t s0, int64_t s1, bool accumulate) {
    const int64_t end = std::min(w.outputs, 16 * s1);
    for (int64_t o = 16 * s0; o < end; ++o) y[o] = chain(w, o, x, accumulate ? y[o] : 0.0f);
}

void gemm(const Packed& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy, int64_t s0, int64_t s1) {
    const int64_t end = std::min(w.outputs, 16 * s1);
    for (int64_t r = 0; r < m; ++r)
        for (int64_t o = 16 * s0; o < end; ++o) y[size_t(r) * ldy + size_t(o)] = chain(w, o, x + size_t(r) * ldx, 0.0f);
}

inline float sigmoid(float z) { return 1.0f / (1.0f + Sleef_expf_u10(-z)); }

void lstm_cell(const float* gates, const float* c, float* h_out, float* c_out, int units) {
    for (int u = 0; u < units; ++u) {
        const float i = sigmoid(gates[u]), f = sigmoid(gates[16 + u]), g = Sleef_tanhf_u10(gates[32 + u]);
        const float o = sigmoid(gates[48 + u]);
        // Two products and a sum, as the vector kernels round them.
        const float kept = f * c[u], added = i * g;
        c_out[u] = kept + added;
        h_out[u] = o * Sleef_tanhf_u10(c_out[u]);
    }
}

} // namespace

const Table k_generic = {gemv, gemm, lstm_cell};

} // namespace transcribe::blocks::host_kernels
