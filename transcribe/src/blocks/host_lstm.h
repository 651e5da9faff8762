#pragma once
// A recurrent (LSTM) layer stepped on the host with the host products (blocks/host_matrix.h), its
// units shareable between the members of a team: the four gates of sixteen units lie in one panel,
// so whoever computes a panel's gates updates those units' cells at once, without waiting for the
// rest of the layer.
#include <cstdint>
#include <vector>

#include "blocks/host_matrix.h"

namespace transcribe::blocks {

class HostLstm {
public:
    // Gate rows in the order input, forget, cell, output: wx and wh 4H × H (row-major), bias 4H.
    static HostLstm pack(const float* wx, const float* wh, const float* bias, int hidden);

    int hidden() const { return hidden_; }
    // Groups of 16 units, the unit of sharing.
    int64_t groups() const { return (hidden_ + 15) / 16; }
    bool empty() const { return hidden_ == 0; }
    // What one step reads.
    size_t bytes() const { return wx_.bytes() + wh_.bytes(); }

    // One step for the units of groups [g0, g1): gates = bias + Wx·x + Wh·h (one multiply-add
    // chain per gate), then c' = σ(f)·c + σ(i)·tanh(g), h' = σ(o)·tanh(c'). Reads all of x and h
    // (H values each) and those units of c; writes those units of h_out and c_out. `gates` is
    // scratch of 64 floats per group, indexed by group.
    void step(const float* x, const float* h, const float* c, float* h_out, float* c_out, float* gates, int64_t g0,
              int64_t g1) const;

    // The gates the last step computed for unit u (gate 0 … 3: input, forget, cell, output), from
    // that step's scratch.
    static float gate(const float* gates, int unit, int which) { return gates[64 * (unit / 16) + 16 * which + unit % 16]; }

private:
    HostMatrix wx_, wh_;
    std::vector<float> bias_; // in the packed order
    int hidden_ = 0;
};

} // namespace transcribe::blocks
