// The whole network for one recording length as one graph: stage 0 as one product over the
// unfolded features, three SE-Res2 blocks, aggregation, attentive statistics pooling, the
// embedding and the classifier.
#include <cfloat>
#include <cstdio>

#include "arch/ecapa_tdnn/session.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"

namespace transcribe::ecapa_tdnn {
namespace {

using blocks::mul_mat_acc;

// Also flags the tensor a view reads from, so a named view's data can be dumped too.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    if (t->view_src) debug::mark_tensor_for_dump(t->view_src);
    return t;
}

// An n1 of 0 or below gives a 1-D tensor of n0 elements; each input's data must be set before the
// graph runs.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// ReLU(x + bias)·scale + shift, per channel.
ggml_tensor* relu_bn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* scale, ggml_tensor* shift) {
    if (bias) x = ggml_add(ctx, x, bias);
    return ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, x), scale), shift);
}

// Per-channel mean over time of x [channels, T], as [channels].
ggml_tensor* time_mean(ggml_context* ctx, ggml_tensor* x) {
    // ggml_mean reduces along dimension 0, so x is first transposed to [T, channels] and made
    // contiguous; the [1, channels] result is flattened.
    ggml_tensor* m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));
    return ggml_reshape_1d(ctx, m, x->ne[0]);
}

// Sum over the taps of one dilated convolution of a gathered chunk g [w, T + 2p].
ggml_tensor* res2_conv(ggml_context* ctx, const Res2Conv& conv, ggml_tensor* g, int32_t T, int32_t dilation) {
    // The weight is [w, w, k] with taps along dimension 2; tap i reads the T frames starting at
    // frame i·dilation of g. Example: k 3, dilation 2, T 100: padding 2, g has 104 frames, and
    // taps read frames 0–99, 2–101 and 4–103.
    const ggml_tensor* w = conv.weight;
    ggml_tensor* y = nullptr;
    for (int64_t i = 0; i < w->ne[2]; ++i) {
        ggml_tensor* tap = ggml_view_2d(ctx, conv.weight, w->ne[0], w->ne[1], w->nb[1], size_t(i) * w->nb[2]);
        ggml_tensor* cols = ggml_view_2d(ctx, g, g->ne[0], T, g->nb[1], size_t(i) * size_t(dilation) * g->nb[1]);
        ggml_tensor* p = mul_mat_acc(ctx, tap, cols);
        y = y ? ggml_add(ctx, y, p) : p;
    }
    // The taps are summed first, so bias, ReLU and batch norm apply once to the whole convolution.
    return relu_bn(ctx, y, conv.bias, conv.scale, conv.shift);
}

// Chunk 0 of the tdnn1 output passes through; each later chunk k, plus the previous chunk's
// result, is reflection-padded by a frame gather, convolved and written over chunk k. Then tdnn2,
// a per-channel gate from the time mean and the residual add of x.
ggml_tensor* se_res2_block(ggml_context* ctx, const Model& m, const GraphTensors& io, int b, ggml_tensor* x,
                           GraphTensors& out) {
    const HParams& hp = m.hparams;
    const SeRes2Block& blk = m.weights.blocks[size_t(b)];
    const int64_t c = block_channels(hp), w = chunk_width(hp), T = x->ne[1];
    const bool first = b == 0;
    ggml_tensor* t = tdnn_1x1(ctx, blk.tdnn1, x);
    // The chunks below are rewritten in place: while dumping they are rewritten in a copy, so
    // the layer's output survives for its dump.
    if (first) {
        out.blk1_tdnn1_out = named(t, "enc.blk.1.tdnn1.out");
        // ggml_cont gives a copy, so the chunk writes below do not overwrite the dumped tdnn1
        // output.
        if (debug::enabled()) t = ggml_cont(ctx, t);
    }
    // Chunk k is rows k·w .. k·w + w − 1 of every frame; results go back in place.
    ggml_tensor* chunks = ggml_reshape_3d(ctx, t, w, k_res2_scale, T);
    ggml_tensor* prev = nullptr;
    for (int k = 1; k < k_res2_scale; ++k) {
        // Chunk k starts k·w floats into each frame. Example: C 512, w 64, chunk 3 starts at float
        // 192.
        ggml_tensor* a = ggml_view_2d(ctx, t, w, T, t->nb[1], size_t(k) * size_t(w) * sizeof(float));
        if (prev) a = ggml_add(ctx, a, prev);
        // Picks frames of the [w, T] chunk by the T + 2·pad indices of this block, giving the
        // padded [w, T + 2p] input.
        ggml_tensor* g = ggml_get_rows(ctx, a, io.reflect_idx[size_t(b)]);
        prev = res2_conv(ctx, blk.res2[size_t(k - 1)], g, int32_t(T), hp.dilations[size_t(b + 1)]);
        // Element k of chunk_ids chooses the slot that set_rows overwrites; chunk 0 is never
        // written, so it stays the tdnn1 output.
        ggml_tensor* id = ggml_view_1d(ctx, io.chunk_ids, 1, size_t(k) * sizeof(int32_t));
        chunks = ggml_set_rows(ctx, chunks, ggml_reshape_3d(ctx, prev, w, 1, T), id);
    }
    ggml_tensor* r = ggml_reshape_2d(ctx, chunks, c, T);
    if (first) out.blk1_res2_out = named(r, "enc.blk.1.res2.out");
    ggml_tensor* y = tdnn_1x1(ctx, blk.tdnn2, r);
    // Squeeze-excitation: time mean, se_c1 and ReLU, then se_c2 and sigmoid give one gate per
    // channel, applied to every frame.
    ggml_tensor* z = ggml_relu(ctx, ggml_add(ctx, mul_mat_acc(ctx, blk.se_c1_weight, time_mean(ctx, y)), blk.se_c1_bias));
    ggml_tensor* e = ggml_sigmoid(ctx, ggml_add(ctx, mul_mat_acc(ctx, blk.se_c2_weight, z), blk.se_c2_bias));
    y = ggml_mul(ctx, y, e);
    if (first) out.blk1_se_out = named(y, "enc.blk.1.se.out");
    char name[32];
    std::snprintf(name, sizeof name, "enc.blk.%d.out", b + 1);
    return named(ggml_add(ctx, y, x), name);
}

// Channel-wise sqrt(max(v, eps)).
ggml_tensor* safe_sqrt(ggml_context* ctx, ggml_tensor* v, float eps) {
    // A variance that rounding pushed below eps, negatives included, becomes eps before the root.
    return ggml_sqrt(ctx, ggml_clamp(ctx, v, eps, FLT_MAX));
}

// Per-channel mean and deviation over time, projected and added to every frame's projection of h,
// feed a tanh attention whose softmax over frames weights the statistics. With q = Σα·dev, the
// weighted mean is mu + q and the weighted variance is Σα·dev² − q². Output length 2M.
ggml_tensor* attentive_pooling(ggml_context* ctx, const Model& m, ggml_tensor* h, GraphTensors& out) {
    const Weights& w = m.weights;
    const float eps = m.hparams.asp_eps;
    const int64_t ch = h->ne[0], T = h->ne[1];
    ggml_tensor* ht = ggml_cont(ctx, ggml_transpose(ctx, h)); // [T, M]
    ggml_tensor* mu = ggml_mean(ctx, ht);                     // [1, M]
    ggml_tensor* dev = ggml_sub(ctx, ht, mu);
    ggml_tensor* dev2 = ggml_sqr(ctx, dev);
    ggml_tensor* sigma = safe_sqrt(ctx, ggml_mean(ctx, dev2), eps);
    ggml_tensor* mu_v = ggml_reshape_1d(ctx, mu, ch);
    ggml_tensor* sigma_v = ggml_reshape_1d(ctx, sigma, ch);
    ggml_tensor* g = ggml_add(ctx,
                              ggml_add(ctx, mul_mat_acc(ctx, w.asp_mean_weight, mu_v), mul_mat_acc(ctx, w.asp_std_weight, sigma_v)),
                              w.asp_bias);
    ggml_tensor* u = ggml_tanh(ctx, relu_bn(ctx, ggml_add(ctx, mul_mat_acc(ctx, w.asp_x_weight, h), g), nullptr,
                                            w.asp_scale, w.asp_shift));
    ggml_tensor* e = mul_mat_acc(ctx, w.asp_attn_weight, u); // [M, T]
    // A per-channel constant does not change a softmax over time: the bias only shapes the dump.
    if (debug::enabled()) out.asp_attn_logits = named(ggml_add(ctx, e, w.asp_attn_bias), "enc.asp.attn_logits");
    // Transposed so each channel's softmax runs over its T frames.
    ggml_tensor* alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, e))); // [T, M]
    ggml_tensor* alpha3 = ggml_reshape_3d(ctx, alpha, T, 1, ch);
    // Batched over M, the [T,1] by [T,1] product is one dot product over time per channel.
    ggml_tensor* q = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, alpha3, ggml_reshape_3d(ctx, dev, T, 1, ch)), ch);
    ggml_tensor* s2 = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, alpha3, ggml_reshape_3d(ctx, dev2, T, 1, ch)), ch);
    ggml_tensor* mean_w = ggml_add(ctx, mu_v, q);
    ggml_tensor* std_w = safe_sqrt(ctx, ggml_sub(ctx, s2, ggml_sqr(ctx, q)), eps);
    return named(ggml_concat(ctx, mean_w, std_w, 0), "enc.asp.out");
}

} // namespace

ggml_tensor* tdnn_1x1(ggml_context* ctx, const TdnnLayer& layer, ggml_tensor* x) {
    return relu_bn(ctx, mul_mat_acc(ctx, layer.weight, x), layer.bias, layer.scale, layer.shift);
}

// Stage 0 is one product of the unfolded weight with the [Kp, T] features. The embedding has no
// activation; the classifier applies leaky ReLU before and after its hidden layer.
GraphTensors build_graph(ggml_context* ctx, const Model& m, int32_t T) {
    const HParams& hp = m.hparams;
    const Weights& w = m.weights;
    GraphTensors out;
    out.mel_im2col = input(ctx, GGML_TYPE_F32, im2col_width(hp), T, "fe.mel.im2col");
    for (int b = 0; b < k_blocks; ++b) {
        char name[32];
        std::snprintf(name, sizeof name, "reflect.idx.%d", b);
        out.reflect_idx[size_t(b)] = input(ctx, GGML_TYPE_I32, T + 2 * reflect_pad(hp, b + 1), 0, name);
    }
    out.chunk_ids = input(ctx, GGML_TYPE_I32, k_res2_scale, 0, "res2.chunk_ids");

    ggml_tensor* x = relu_bn(ctx, mul_mat_acc(ctx, w.blk0_weight_im2col, out.mel_im2col), w.blk0_bias, w.blk0_scale,
                             w.blk0_shift);
    out.blk0_out = named(x, "enc.blk.0.out");
    for (int b = 0; b < k_blocks; ++b) {
        x = se_res2_block(ctx, m, out, b, x, out);
        out.blk_out[size_t(b)] = x;
    }
    // The sum of three products equals one product of the 3C weight with the stacked block
    // outputs, without building the stack.
    ggml_tensor* h = ggml_add(ctx,
                              ggml_add(ctx, mul_mat_acc(ctx, w.mfa_w3, out.blk_out[2]), mul_mat_acc(ctx, w.mfa_w1, out.blk_out[0])),
                              mul_mat_acc(ctx, w.mfa_w2, out.blk_out[1]));
    out.mfa_out = named(relu_bn(ctx, h, w.mfa_bias, w.mfa_scale, w.mfa_shift), "enc.mfa.out");
    out.asp_out = attentive_pooling(ctx, m, out.mfa_out, out);
    out.emb = named(ggml_add(ctx, mul_mat_acc(ctx, w.fc_weight, out.asp_out), w.fc_bias), "enc.emb");
    const float slope = hp.classifier_leaky_slope;
    ggml_tensor* hidden = ggml_add(ctx, mul_mat_acc(ctx, w.cls_l1_weight, ggml_leaky_relu(ctx, out.emb, slope, false)),
                                   w.cls_l1_bias);
    out.cls_hidden = named(ggml_leaky_relu(ctx, hidden, slope, false), "cls.hidden");
    out.logits = named(ggml_add(ctx, mul_mat_acc(ctx, w.cls_out_weight, out.cls_hidden), w.cls_out_bias),
                       "cls.logits_raw");
    ggml_set_output(out.logits);
    // Fixed at k_graph_nodes; check() refuses files whose Res2 kernels would need more.
    out.graph = ggml_new_graph_custom(ctx, size_t(k_graph_nodes), false);
    ggml_build_forward_expand(out.graph, out.logits);
    // The dump-only attention logits hang off the main path.
    if (out.asp_attn_logits) ggml_build_forward_expand(out.graph, out.asp_attn_logits);
    return out;
}

} // namespace transcribe::ecapa_tdnn
