// The head's float copies packed for the host products, once, as the model loads.
#include "arch/gigaam/gigaam_model.h"

namespace transcribe::gigaam {

namespace {

bool sized(const std::vector<float>& v, int64_t n) { return int64_t(v.size()) == n; }

blocks::HostMatrix pack_rows(const std::vector<float>& rows, int64_t n, int64_t k) {
    return sized(rows, n * k) && n > 0 && k > 0 ? blocks::HostMatrix::pack(rows.data(), size_t(k), n, k)
                                                : blocks::HostMatrix();
}

} // namespace

void pack_host_heads(HostDecoderWeights& w, const GigaamHParams& hp) {
    PackedHeads& p = w.packed;
    p = PackedHeads();
    if (hp.is_ctc) {
        p.ctc = pack_rows(w.ctc_w, hp.ctc_classes, hp.d_model);
        return;
    }
    const int64_t h = hp.pred_hidden, j = hp.joint_hidden, c = hp.joint_classes, d = hp.d_model;
    if (!w.wx.empty() && !w.wh.empty() && !w.bias.empty() && h > 0 && sized(w.wx[0], 4 * h * h) &&
        sized(w.wh[0], 4 * h * h) && sized(w.bias[0], 4 * h))
        p.predictor = blocks::HostLstm::pack(w.wx[0].data(), w.wh[0].data(), w.bias[0].data(), int(h));
    p.joint_enc = pack_rows(w.joint_enc_w, j, d);
    p.joint_pred = pack_rows(w.joint_pred_w, j, h);
    p.joint_out = pack_rows(w.joint_out_w, c, j);
}

} // namespace transcribe::gigaam
