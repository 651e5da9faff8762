/*
 * Builds the graph nodes of one conformer block: half-step feed-forward, relative-position
 * attention, convolution module, second half-step feed-forward and output norm, each added to the
 * running residual. With `params.conv.fused`, norms, bias plus swish and bias plus residual use
 * fused nodes. A fused helper may return null, and then the plain ggml chain is built instead.
 * Streaming caches are joined in front of the new frames along time, and the tail of the joined
 * sequence is copied into the matching output cache on `params.graph` for the next chunk.
 */
#include "blocks/conformer.h"

#include "blocks/conformer_kernels.h"
#include "blocks/graph_ops.h"
#include "blocks/row_ops.h"

namespace transcribe::conformer {
namespace {

using blocks::linear;

void observe(const BlockObserver* obs, const char* stage, ggml_tensor* t) {
    if (obs && obs->callback) obs->callback(obs->user, stage, t);
}

// Frames [from, from + n) of a [D, T, B] tensor (or [T, D, B] with time_dim 0).
ggml_tensor* time_slice(ggml_context* ctx, ggml_tensor* t, int time_dim, int64_t from, int64_t n) {
    // With time in ne[1], the view starts at from*nb[1]; with time in ne[0], it starts at
    // from*nb[0] and keeps the original strides.
    if (time_dim == 1)
        return ggml_view_3d(ctx, t, t->ne[0], n, t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(from) * t->nb[1]);
    return ggml_view_3d(ctx, t, n, t->ne[1], t->ne[2], t->nb[1], t->nb[2], static_cast<size_t>(from) * t->nb[0]);
}

// The cache for the next chunk: the last `keep` frames of `seq` along time.
void copy_tail(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* seq, int time_dim, ggml_tensor* out) {
    const int64_t keep = out->ne[time_dim];
    const int64_t len = seq->ne[time_dim];
    // With nothing to keep, or more than the sequence holds, no copy is added and `out` keeps its
    // old contents. Example: a 4-frame cache plus 10 new frames gives len 14, so frames 10-13 are
    // copied.
    if (keep <= 0 || keep > len) return;
    ggml_tensor* tail = time_slice(ctx, seq, time_dim, len - keep, keep);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, out));
}

// Pointwise convolution as a product on [D, T, B] -> [OC, T, B].
ggml_tensor* pointwise_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    // The [1, D, OC] convolution weight is flattened to [D, OC], so the product maps [D, T, B] to
    // [OC, T, B].
    ggml_tensor* w2 = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
    ggml_tensor* y = mul_mat_acc(ctx, w2, x);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* transpose_cont(ggml_context* ctx, ggml_tensor* t) {
    // Swaps the first two dimensions, e.g. [D, T, B] to [T, D, B], and makes the result
    // contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, t, 1, 0, 2, 3));
}

// With the fused CPU nodes a block's element-wise work rides in few passes: layer norms as one
// node, biases and residuals added together, the swish with its bias.
ggml_tensor* block_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, bool fused) {
    return fused ? blocks::layer_norm_affine(ctx, x, w, b, 1e-5f) : layer_norm(ctx, x, w, b);
}

ggml_tensor* half_step_ff(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, bool fused) {
    // The unfused path is exactly `macaron_ff_residual`.
    if (!fused) return macaron_ff_residual(ctx, x, norm_w, norm_b, w1, b1, w2, b2);
    ggml_tensor* h = block_norm(ctx, x, norm_w, norm_b, true);
    ggml_tensor* up = blocks::product(ctx, w1, h);
    // `fused_bias_swish` may return null, and then the bias and SiLU are applied as separate
    // nodes.
    ggml_tensor* a = fused_bias_swish(ctx, up, b1);
    if (!a) a = ggml_silu(ctx, b1 ? ggml_add(ctx, up, b1) : up);
    ggml_tensor* down = blocks::product(ctx, w2, a);
    // The fallback computes x + 0.5*(down + b2), the same result as the fused node.
    if (ggml_tensor* r = fused_half_residual(ctx, x, down, b2)) return r;
    return ggml_add(ctx, x, ggml_scale(ctx, b2 ? ggml_add(ctx, down, b2) : down, 0.5f));
}

// The fused convolution module, its output added to `residual` when there is one; null where it
// does not apply.
ggml_tensor* fused_conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                               ggml_tensor* residual) {
    const int k = params.conv_kernel;
    int left = params.conv_left, right = params.conv_right;
    // A negative side makes the padding symmetric, e.g. kernel 31 gives 15 on each side.
    if (left < 0 || right < 0) left = right = (k - 1) / 2;
    const bool as_product = params.conv.direct_pw || x->ne[2] > 1;
    // Fusion needs the product form, the fused policy, folded batch norm, no streaming cache and
    // padding that sums to k-1, so T is kept.
    if (!as_product || !params.conv.fused || params.conv_norm == 1 || params.conv_cache || left + right != k - 1)
        return nullptr;
    ggml_tensor* w1 = view.pointwise1_w;
    ggml_tensor* p = mul_mat_acc(ctx, ggml_reshape_2d(ctx, w1, w1->ne[0] * w1->ne[1], w1->ne[2]), x); // [2D, T, B]
    // The tail carries the depthwise weights, the folded batch norm, the mask and the left padding
    // into the one fused node.
    ConvModuleTail tail{view.depthwise_w, view.depthwise_b, view.bn_scale, view.bn_shift, params.conv_mask, left};
    tail.pw_b = view.pointwise1_b;
    ggml_tensor* z = fused_glu_depthwise_swish(ctx, p, tail);
    if (!z) return nullptr;
    ggml_tensor* w2 = view.pointwise2_w;
    ggml_tensor* y = mul_mat_acc(ctx, ggml_reshape_2d(ctx, w2, w2->ne[0] * w2->ne[1], w2->ne[2]), z);
    if (!residual) return view.pointwise2_b ? ggml_add(ctx, y, view.pointwise2_b) : y;
    return blocks::add_bias_residual(ctx, residual, y, view.pointwise2_b);
}

} // namespace

ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
    ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
    h = ggml_silu(ctx, linear(ctx, w1, b1, h));
    h = linear(ctx, w2, b2, h);
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params) {
    const int64_t d = x->ne[0], batch = x->ne[2];
    // Batches above one always use the product form; otherwise the pointwise steps are 1-D
    // convolutions over [T, D, B].
    const bool as_product = params.conv.direct_pw || batch > 1;

    const int k = params.conv_kernel;
    int left = params.conv_left, right = params.conv_right;
    if (left < 0 || right < 0) left = right = (k - 1) / 2;

    // Gated linear unit to swish in one node, channels first.
    if (ggml_tensor* y = fused_conv_module(ctx, x, view, params, nullptr)) return y;

    // Pointwise 1 and the gated linear unit -> [T, D, B].
    ggml_tensor* y;
    if (as_product) {
        ggml_tensor* p = pointwise_product(ctx, view.pointwise1_w, view.pointwise1_b, x); // [2D, T, B]
        // The first d channels of each frame are the values; the gate starts d elements further
        // on. Example: with D 256, channels 0-255 are values and 256-511 are gates.
        ggml_tensor* a = ggml_view_3d(ctx, p, d, p->ne[1], p->ne[2], p->nb[1], p->nb[2], 0);
        ggml_tensor* g = ggml_view_3d(ctx, p, d, p->ne[1], p->ne[2], p->nb[1], p->nb[2], d * ggml_element_size(p));
        y = transpose_cont(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, g)));
    } else {
        // Here time is ne[0], so the halves are split along ne[1] at an offset of d*nb[1].
        ggml_tensor* p = conv_1d_f32(ctx, view.pointwise1_w, transpose_cont(ctx, x), 1, 0, 1); // [T, 2D, B]
        if (view.pointwise1_b) p = ggml_add(ctx, p, ggml_reshape_2d(ctx, view.pointwise1_b, 1, 2 * d));
        ggml_tensor* a = ggml_view_3d(ctx, p, p->ne[0], d, p->ne[2], p->nb[1], p->nb[2], 0);
        ggml_tensor* g = ggml_view_3d(ctx, p, p->ne[0], d, p->ne[2], p->nb[1], p->nb[2], d * p->nb[1]);
        y = ggml_cont(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, g)));
    }
    // Masked frames are zeroed before the depthwise convolution, so they do not leak into
    // neighbouring frames.
    if (params.conv_mask) y = ggml_mul(ctx, y, params.conv_mask);

    // Padding: symmetric inside the convolution, otherwise explicit (with the streaming cache).
    int conv_pad = 0;
    // Unequal sides are padded explicitly, with past frames taken from the cache when one is
    // given. Equal sides pass their padding to the convolution itself.
    if (left != right) {
        if (left > 0) {
            if (params.conv_cache) {
                // Time is dim 0 in this layout; the copy keeps the last conv_cache_out->ne[0]
                // joined frames for the next chunk.
                y = ggml_concat(ctx, params.conv_cache, y, 0);
                if (params.conv_cache_out && params.graph) copy_tail(ctx, params.graph, y, 0, params.conv_cache_out);
            } else {
                y = ggml_pad_ext(ctx, y, left, 0, 0, 0, 0, 0, 0, 0);
            }
        }
        if (right > 0) y = ggml_pad_ext(ctx, y, 0, right, 0, 0, 0, 0, 0, 0);
    } else {
        conv_pad = right;
    }

    // Depthwise.
    if (params.conv.direct_dw) {
        ggml_tensor* kw = view.depthwise_w;
        // The direct kernel wants F32 weights shaped [K, 1, 1, D] and a signal shaped [T, 1, D,
        // B]; the result is folded back to [T', D, B].
        kw = ggml_reshape_4d(ctx, kw->type == GGML_TYPE_F32 ? kw : ggml_cast(ctx, kw, GGML_TYPE_F32), kw->ne[0], 1, 1,
                             d);
        ggml_tensor* sig = ggml_reshape_4d(ctx, ggml_cont(ctx, y), y->ne[0], 1, d, y->ne[2]);
        y = ggml_conv_2d_dw_direct(ctx, kw, sig, 1, 1, conv_pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, y->ne[3]);
    } else {
        y = conv_1d_dw_f32(ctx, view.depthwise_w, y, 1, conv_pad, 1);
    }
    if (view.depthwise_b) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.depthwise_b, 1, d));

    // Norm, activation.
    if (params.conv_norm == 1) {
        // Layer norm works along ne[0], so channels are moved there and back.
        y = transpose_cont(ctx, layer_norm(ctx, transpose_cont(ctx, y), view.conv_ln_w, view.conv_ln_b));
    } else {
        y = fused_batch_norm(ctx, y, view.bn_scale, view.bn_shift);
    }
    y = ggml_silu(ctx, y);

    // Pointwise 2 -> [D, T, B].
    if (as_product) return pointwise_product(ctx, view.pointwise2_w, view.pointwise2_b, transpose_cont(ctx, y));
    y = conv_1d_f32(ctx, view.pointwise2_w, y, 1, 0, 1);
    if (view.pointwise2_b) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.pointwise2_b, 1, d));
    return transpose_cont(ctx, y);
}

ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                                   const BlockParams& params, const BlockObserver* observer) {
    const bool fused = params.conv.fused;
    ggml_tensor* r1 = half_step_ff(ctx, x, view.norm_ff1_w, view.norm_ff1_b, view.ff1_linear1_w, view.ff1_linear1_b,
                                   view.ff1_linear2_w, view.ff1_linear2_b, fused);
    observe(observer, "after_ff1", r1);

    ggml_tensor* h = block_norm(ctx, r1, view.norm_attn_w, view.norm_attn_b, fused);
    ggml_tensor* att = nullptr;
    ggml_tensor* r2 = nullptr;
    // Four paths: fused without a cache (heads, then one output projection with bias and
    // residual), plain without a cache, separate K/V caches, and a joined input cache where
    // queries come only from the new frames.
    if (!params.att_cache && fused) {
        ggml_tensor* heads = rel_pos_mhsa_heads(ctx, h, pos_emb, view, params, nullptr, nullptr, nullptr);
        // Null means the attention geometry was invalid, and the whole block returns null.
        if (!heads) return nullptr;
        r2 = blocks::add_bias_residual(ctx, r1, blocks::product(ctx, view.linear_out_w, heads), view.linear_out_b);
    } else if (!params.att_cache) {
        att = rel_pos_mhsa(ctx, h, pos_emb, view, params, nullptr, nullptr, nullptr);
    } else if (params.k_cache && params.v_cache) {
        // Keys and values of the new frames are appended to the cached ones along time (dim 1)
        // before attending.
        ggml_tensor* k = ggml_concat(ctx, params.k_cache, linear(ctx, view.linear_k_w, view.linear_k_b, h), 1);
        ggml_tensor* v = ggml_concat(ctx, params.v_cache, linear(ctx, view.linear_v_w, view.linear_v_b, h), 1);
        if (params.k_cache_out && params.v_cache_out && params.graph) {
            copy_tail(ctx, params.graph, k, 1, params.k_cache_out);
            copy_tail(ctx, params.graph, v, 1, params.v_cache_out);
        }
        att = rel_pos_mhsa(ctx, h, pos_emb, view, params, nullptr, k, v);
    } else {
        // The cache holds earlier normalised inputs; the keys span cache plus new frames, while
        // `h` is passed as the query source.
        ggml_tensor* seq = ggml_concat(ctx, params.att_cache, h, 1);
        if (params.att_cache_out && params.graph) copy_tail(ctx, params.graph, seq, 1, params.att_cache_out);
        att = rel_pos_mhsa(ctx, seq, pos_emb, view, params, h, nullptr, nullptr);
    }
    if (!r2) {
        if (!att) return nullptr;
        r2 = ggml_add(ctx, r1, att);
    }
    observe(observer, "after_attn", r2);

    ggml_tensor* hc = block_norm(ctx, r2, view.norm_conv_w, view.norm_conv_b, fused);
    // The fused module adds r2 itself; on null, the plain module's output is added here.
    ggml_tensor* r3 = fused ? fused_conv_module(ctx, hc, view, params, r2) : nullptr;
    if (!r3) r3 = ggml_add(ctx, r2, conv_module(ctx, hc, view, params));
    observe(observer, "after_conv", r3);

    ggml_tensor* r4 = half_step_ff(ctx, r3, view.norm_ff2_w, view.norm_ff2_b, view.ff2_linear1_w, view.ff2_linear1_b,
                                   view.ff2_linear2_w, view.ff2_linear2_b, fused);
    observe(observer, "after_ff2", r4);

    ggml_tensor* out = block_norm(ctx, r4, view.norm_out_w, view.norm_out_b, fused);
    observe(observer, "out", out);
    return out;
}

} // namespace transcribe::conformer
