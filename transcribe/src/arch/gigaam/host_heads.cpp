// The head's float copies checked against the sizes the decoders index them by, and packed for the
// host products, once, as the model loads.
#include "arch/gigaam/gigaam_model.h"

namespace transcribe::gigaam {

namespace {

// An exact size match. n arrives as int64_t, so products such as c * h are formed in 64 bits
// before the comparison.
bool sized(const std::vector<float>& v, int64_t n) { return int64_t(v.size()) == n; }

} // namespace

bool rnnt_head_fits(const HostDecoderWeights& w, const GigaamHParams& hp) {
    const int64_t d = hp.d_model, h = hp.pred_hidden, j = hp.joint_hidden, c = hp.joint_classes;
    // Only the first predictor layer is checked, which is the layer pack_host_heads packs and the
    // decoder steps.
    if (w.wx.empty() || w.wh.empty() || w.bias.empty()) return false;
    // Each LSTM matrix holds four gates of h rows; for example, h = 320 gives 4*320*320 = 409600
    // floats for wx[0].
    return sized(w.embed, c * h) && sized(w.wx[0], 4 * h * h) && sized(w.wh[0], 4 * h * h) && sized(w.bias[0], 4 * h) &&
           sized(w.joint_enc_w, j * d) && sized(w.joint_enc_b, j) && sized(w.joint_pred_w, j * h) &&
           sized(w.joint_pred_b, j) && sized(w.joint_out_w, c * j) && sized(w.joint_out_b, c);
}

bool ctc_head_fits(const HostDecoderWeights& w, const GigaamHParams& hp) {
    return sized(w.ctc_w, int64_t(hp.d_model) * hp.ctc_classes) && sized(w.ctc_b, hp.ctc_classes);
}

void pack_host_heads(HostDecoderWeights& w, const GigaamHParams& hp) {
    PackedHeads& p = w.packed;
    // Reset first, so a head that does not fit leaves the packed matrices empty instead of holding
    // stale ones from an earlier call.
    p = PackedHeads();
    const auto pack = [](const std::vector<float>& rows, int64_t n, int64_t k) {
        // Packs n rows of k floats each, with a row stride of k.
        return blocks::HostMatrix::pack(rows.data(), size_t(k), n, k);
    };
    if (hp.is_ctc) {
        // Only the CTC weight matrix is packed; its bias stays in the float copy.
        if (ctc_head_fits(w, hp)) p.ctc = pack(w.ctc_w, hp.ctc_classes, hp.d_model);
        return;
    }
    if (!rnnt_head_fits(w, hp)) return;
    const int64_t h = hp.pred_hidden, j = hp.joint_hidden, c = hp.joint_classes, d = hp.d_model;
    p.predictor = blocks::HostLstm::pack(w.wx[0].data(), w.wh[0].data(), w.bias[0].data(), int(h));
    p.joint_enc = pack(w.joint_enc_w, j, d);
    p.joint_pred = pack(w.joint_pred_w, j, h);
    p.joint_out = pack(w.joint_out_w, c, j);
}

} // namespace transcribe::gigaam
