/*
 * Packs an LSTM's input and recurrent weights so that each 64-output panel holds the four gates of
 * sixteen consecutive units, then steps a range of those unit groups. A step copies the packed
 * bias into the gate scratch, adds both products onto it and runs the cell update group by group.
 * pack must come first; step only reads the packed data, so calls on disjoint group ranges write
 * disjoint parts of gates, h_out and c_out.
 */
#include "blocks/host_lstm.h"

#include <algorithm>

#include "blocks/host_kernels.h"

namespace transcribe::blocks {

HostLstm HostLstm::pack(const float* wx, const float* wh, const float* bias, int hidden) {
    HostLstm l;
    if (hidden <= 0) return l;
    // For example hidden 40 gives 3 groups, so order holds 192 outputs.
    const int64_t h = hidden, groups = (h + 15) / 16;
    // Output o of the packed gates: group o / 64, gate (o % 64) / 16, unit 16·group + o % 16.
    std::vector<int64_t> order(size_t(groups * k_panel), -1);
    for (int64_t o = 0; o < int64_t(order.size()); ++o) {
        // Worked case with h = 40: o = 81 lies in group 1, gate (81 % 64) / 16 = 1 (forget), unit
        // 16 + 1 = 17, so it takes source row 1·40 + 17 = 57.
        const int64_t unit = 16 * (o / k_panel) + o % 16, which = (o % k_panel) / 16;
        // Units past h in the last group (40…47 when h = 40) stay -1, so their weights and bias
        // are zero.
        if (unit < h) order[size_t(o)] = which * h + unit;
    }
    l.wx_ = HostMatrix::pack(wx, size_t(h), 4 * h, h, &order);
    l.wh_ = HostMatrix::pack(wh, size_t(h), 4 * h, h, &order);
    l.bias_.assign(order.size(), 0.0f);
    for (size_t o = 0; o < order.size(); ++o)
        if (order[o] >= 0) l.bias_[o] = bias[order[o]];
    l.hidden_ = hidden;
    return l;
}

void HostLstm::step(const float* x, const float* h, const float* c, float* h_out, float* c_out, float* gates,
                    int64_t g0, int64_t g1) const {
    g1 = std::min(g1, groups());
    if (g0 >= g1) return;
    // The bias goes in first because both products below accumulate onto what the scratch already
    // holds; each group is four strips, hence 4·g0 and 4·g1.
    std::copy(bias_.begin() + g0 * k_panel, bias_.begin() + g1 * k_panel, gates + g0 * k_panel);
    host_gemv(wx_, x, gates, 4 * g0, 4 * g1, true);
    host_gemv(wh_, h, gates, 4 * g0, 4 * g1, true);
    const host_kernels::Table& k = host_kernels::table_in_use();
    for (int64_t g = g0; g < g1; ++g) {
        const int64_t u = 16 * g;
        // The last group may be partial: with hidden 40, group 2 updates 8 units.
        k.lstm_cell(gates + g * k_panel, c + u, h_out + u, c_out + u, int(std::min<int64_t>(16, hidden_ - u)));
    }
}

} // namespace transcribe::blocks
