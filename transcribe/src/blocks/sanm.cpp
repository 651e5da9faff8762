/*
 * Builds SANM encoder blocks as ggml graph nodes. Attention is pre-norm: one joint query/key/value
 * product is cut into three contiguous slices, and the value slice also passes through a depthwise
 * FSMN convolution whose output is added after the attention's output projection. A pre-norm ReLU
 * feed-forward follows. Layer norm here is ggml_norm with epsilon 1e-12 followed by scale and
 * shift. build_sinusoidal_pe fills a host-side table of position encodings.
 */
#include "blocks/sanm.h"

#include <cmath>

#include "blocks/attention_cpu.h"
#include "blocks/conv.h"
#include "blocks/graph_ops.h"

namespace transcribe::sanm {
namespace {

using blocks::perm_cont;

// Rows [from, from + n) of a [rows, T, B] tensor, contiguous.
ggml_tensor* row_slice(ggml_context* ctx, ggml_tensor* t, int64_t from, int64_t n) {
    // The view keeps t's row and batch strides and starts `from` elements into each row; ggml_cont
    // copies it so later reshapes see a packed tensor.
    return ggml_cont(ctx, ggml_view_3d(ctx, t, n, t->ne[1], t->ne[2], t->nb[1], t->nb[2], from * t->nb[0]));
}

} // namespace

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-12f), w);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int k, ggml_tensor* mask) {
    const int64_t d = v->ne[0], t = v->ne[1], batch = v->ne[2];
    // Padded frames are zeroed only on the convolution's input; the add at the end uses the
    // unmasked v.
    ggml_tensor* m = mask ? ggml_mul(ctx, v, mask) : v;
    // This makes time the fastest dimension for the depthwise convolution.
    m = perm_cont(ctx, m, 1, 0, 2, 3); // [T, D, B]
    // Symmetric padding keeps T frames for odd k: k = 11 gives pad 5 and T + 10 - 11 + 1 = T
    // outputs.
    const int pad = (k - 1) / 2;
    ggml_tensor* y;
    if (batch < 2) {
        y = conformer::conv_1d_dw_f32(ctx, kernel, m, 1, pad, 1);
    } else {
        // For a batch, the kernel becomes [K, 1, 1, D] and the input [T, 1, D, B], so the 2-D
        // depthwise convolution runs over time with one filter per channel.
        ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kernel->ne[0], 1, 1, d);
        y = conformer::conv_2d_dw_direct_f32(ctx, k4, ggml_reshape_4d(ctx, m, t, 1, d, batch), 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, batch);
    }
    return ggml_add(ctx, perm_cont(ctx, y, 1, 0, 2, 3), v);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params) {
    const int64_t d = params.n_feat, nh = params.n_head, hd = d / nh;
    const int64_t t = x->ne[1], batch = x->ne[2];
    ggml_tensor* qkv = ggml_add(ctx, conformer::mul_mat_acc(ctx, view.qkv_w, x), view.qkv_b);
    // qkv is [3D, T, B]: rows 0 to D-1 are queries, D to 2D-1 keys and 2D to 3D-1 values.
    ggml_tensor* q = row_slice(ctx, qkv, 0, d);
    ggml_tensor* k = row_slice(ctx, qkv, d, d);
    ggml_tensor* v = row_slice(ctx, qkv, 2 * d, d);
    // The memory branch takes the values before they are split into heads.
    ggml_tensor* memory = fsmn_branch(ctx, v, view.fsmn_w, params.fsmn_kernel, params.fsmn_mask);

    // Each tensor goes from [D, T, B] to [hd, nh, T, B] and then to [hd, T, nh, B], so each head
    // is a T × hd matrix for the products below.
    auto heads = [&](ggml_tensor* s) { return perm_cont(ctx, ggml_reshape_4d(ctx, s, hd, nh, t, batch), 0, 2, 1, 3); };
    q = heads(q);
    k = heads(k);
    v = heads(v);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* out;
    // The flash path is given no score mask, so any att_mask forces the explicit path.
    if (params.flash && !params.att_mask) {
        out = blocks::flash_attention(ctx, q, k, v, nullptr, scale); // [hd, nh, T, B]
    } else {
        // ggml_mul_mat(k, q) gives scores [T_k, T_q, nh, B]; the scale is applied inside
        // ggml_soft_max_ext.
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);
        if (params.att_mask) scores = ggml_add(ctx, scores, params.att_mask);
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // v transposed to [T, hd, nh, B], times the probabilities, gives [hd, T_q, nh, B]. The
        // permute brings this to [hd, nh, T, B], the flash path's layout, so both paths reshape
        // the same way.
        out = perm_cont(ctx, ggml_mul_mat(ctx, perm_cont(ctx, v, 1, 0, 2, 3), probs), 0, 2, 1, 3);
    }
    out = ggml_reshape_3d(ctx, out, d, t, batch);
    out = ggml_add(ctx, conformer::mul_mat_acc(ctx, view.attn_out_w, out), view.attn_out_b);
    return ggml_add(ctx, out, memory);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view) {
    ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, conformer::mul_mat_acc(ctx, view.fc1_w, x), view.fc1_b));
    return ggml_add(ctx, conformer::mul_mat_acc(ctx, view.fc2_w, h), view.fc2_b);
}

ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params) {
    ggml_tensor* a =
        ggml_add(ctx, x, sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params));
    return ggml_add(ctx, a, sanm_ffn(ctx, sv_layer_norm(ctx, a, view.norm_ffn_w, view.norm_ffn_b), view));
}

ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params) {
    // There is no residual around attention because x and the attention output differ in width;
    // the feed-forward residual is kept.
    ggml_tensor* a = sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params);
    return ggml_add(ctx, a, sanm_ffn(ctx, sv_layer_norm(ctx, a, view.norm_ffn_w, view.norm_ffn_b), view));
}

void build_sinusoidal_pe(std::vector<float>& out, int d, int t) {
    out.assign(t > 0 && d > 0 ? static_cast<size_t>(t) * static_cast<size_t>(d) : 0, 0.0f);
    // A table with no rows, or narrower than 4, stays all zero, since d below 4 gives h = 1 and a
    // zero divisor h - 1 below. For odd d the last column stays zero.
    if (t < 1 || d < 4) return;
    const int h = d / 2;
    std::vector<double> inv(static_cast<size_t>(h));
    for (int i = 0; i < h; ++i)
        inv[static_cast<size_t>(i)] = std::exp(-std::log(10000.0) * i / (h - 1));
    for (int row = 0; row < t; ++row) {
        float* r = out.data() + static_cast<size_t>(row) * static_cast<size_t>(d);
        for (int i = 0; i < h; ++i) {
            // Sines fill the first half of each row and cosines the second, not interleaved; d = 4
            // at row 0 gives sin 1, sin 0.0001, cos 1, cos 0.0001.
            const double a = (row + 1) * inv[static_cast<size_t>(i)];
            r[i] = static_cast<float>(std::sin(a));
            r[h + i] = static_cast<float>(std::cos(a));
        }
    }
}

} // namespace transcribe::sanm
