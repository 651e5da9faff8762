// The recurrence runs on the host, frame after frame. Built with floating-point contraction
// off: each product is rounded before it is added, in order of the hidden unit. The frame
// step is compiled twice, for x86-64-v3 (AVX2, FMA) and the baseline, and picked at load.
#include <algorithm>

#include "arch/silero_vad/cephes_exp.h"
#include "arch/silero_vad/session.h"
#include "debug/debug_dump.h"

namespace transcribe::silero_vad {
namespace {

constexpr size_t k_tile = 32;

// a[g] = gates_in[g] + sum over j of whh_t[j][g] * h[j], for every gate, a tile at a time.
inline void gate_sums(const float* gates_in, const float* whh_t, const float* h, size_t hidden, float* a) {
    const size_t h4 = 4 * hidden;
    for (size_t g0 = 0; g0 < h4; g0 += k_tile) {
        float acc[k_tile];
        std::copy_n(gates_in + g0, k_tile, acc);
        for (size_t j = 0; j < hidden; ++j) {
            const float hj = h[j];
            const float* row = whh_t + j * h4 + g0;
            for (size_t k = 0; k < k_tile; ++k) acc[k] += row[k] * hj;
        }
        std::copy_n(acc, k_tile, a + g0);
    }
}

// One frame: gate sums from the previous state, then the new state; returns the head's sum.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
float step(const float* gates_in, const float* whh_t, const float* head_w, size_t hidden, float* a, float* h,
           float* c) {
    gate_sums(gates_in, whh_t, h, hidden, a);
    for (size_t j = 0; j < hidden; ++j) {
        const float in = cephes_sigmoid(a[j]);
        const float forget = cephes_sigmoid(a[hidden + j]);
        const float cand = cephes_tanh(a[2 * hidden + j]);
        const float out = cephes_sigmoid(a[3 * hidden + j]);
        const float kept = forget * c[j];
        const float added = in * cand;
        c[j] = kept + added;
        h[j] = out * cephes_tanh(c[j]);
    }
    float sum = 0.0f;
    for (size_t j = 0; j < hidden; ++j) {
        const float term = (h[j] > 0.0f ? h[j] : 0.0f) * head_w[j];
        sum += term;
    }
    return sum;
}

} // namespace

void decode_block(Session& s, const Model& m, const float* gates_in, int64_t count, float* probs) {
    const size_t hidden = size_t(m.hparams.lstm_hidden), h4 = 4 * hidden;
    float* a = s.gates.data();
    float* h = s.lstm_h.data();
    float* c = s.lstm_c.data();
    const bool tracing = debug::enabled();
    for (int64_t f = 0; f < count; ++f) {
        const float sum = step(gates_in + size_t(f) * h4, m.whh_t.data(), m.head_w.data(), hidden, a, h, c);
        probs[f] = cephes_sigmoid(sum + m.head_b);
        if (tracing) {
            s.trace.lstm_h.insert(s.trace.lstm_h.end(), h, h + hidden);
            s.trace.lstm_c.insert(s.trace.lstm_c.end(), c, c + hidden);
            s.trace.probs.push_back(probs[f]);
        }
    }
}

} // namespace transcribe::silero_vad
