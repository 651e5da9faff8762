// The medasr encoder: subsampler, rotary conformer blocks with weighted residuals, CTC head.
#include <cmath>
#include <cstdio>

#include "arch/medasr/medasr_model.h"
#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/flash_attention_env.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::medasr {
namespace {

using blocks::mul_mat_acc;
using blocks::perm_cont;

// Node capacity of the custom encoder graph.
constexpr int k_graph_nodes = 8192;

// Names the tensor when a name is given and always marks it for dumping.
ggml_tensor* mark(ggml_tensor* t, const char* name) {
    if (name) ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// Shares the context and hyperparameters among the block helpers; ln is a norm scaled by a weight,
// with no bias term.
struct Ctx {
    ggml_context* ctx;
    const MedAsrHParams& hp;
    ggml_tensor* ln(ggml_tensor* x, ggml_tensor* w) const {
        return ggml_mul(ctx, ggml_norm(ctx, x, hp.layer_norm_eps), w);
    }
    // Weighted residual w0 · x + w1 · f; a weight of exactly 1 adds no scale node.
    ggml_tensor* weighted(ggml_tensor* x, float wx, ggml_tensor* f, float wf) const {
        if (wx != 1.0f) x = ggml_scale(ctx, x, wx);
        if (wf != 1.0f) f = ggml_scale(ctx, f, wf);
        return ggml_add(ctx, x, f);
    }
    ggml_tensor* feed_forward(ggml_tensor* x, ggml_tensor* norm, ggml_tensor* up, ggml_tensor* down) const {
        // A pre-norm SiLU feed-forward whose output joins the residual with the feed-forward
        // weights.
        ggml_tensor* f = mul_mat_acc(ctx, down, ggml_silu(ctx, mul_mat_acc(ctx, up, ln(x, norm))));
        return weighted(x, hp.ff_residual_w0, f, hp.ff_residual_w1);
    }
};

// Convolution over time of [T, IC, B] plus a per-channel bias, then ReLU.
ggml_tensor* sub_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1);
    // The bias is reshaped to [1, C, 1] so it broadcasts over time and batch.
    return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
}

// Applies a per-frame dense layer with ReLU, transposes to time-major for two strided
// convolutions, then transposes back for the final dense layer.
ggml_tensor* subsample(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, ggml_tensor* mel) {
    ggml_tensor* x = ggml_relu(ctx, ggml_add(ctx, mul_mat_acc(ctx, w.dense_0_w, mel), w.dense_0_b));
    mark(x, nullptr);
    x = perm_cont(ctx, x, 1, 0, 2, 3); // [T, H, B]
    x = mark(sub_conv(ctx, x, w.conv_0_w, w.conv_0_b, hp.sub_stride), nullptr);
    x = mark(sub_conv(ctx, x, w.conv_1_w, w.conv_1_b, hp.sub_stride), nullptr);
    x = perm_cont(ctx, x, 1, 0, 2, 3); // [C, T', B]
    ggml_tensor* dense = w.dense_1_w;
    // A quantized final dense weight is cast to F32 before the multiply.
    if (ggml_is_quantized(dense->type)) dense = ggml_cast(ctx, dense, GGML_TYPE_F32);
    return mark(ggml_add(ctx, mul_mat_acc(ctx, dense, x), w.dense_1_b), "enc.subsampling.out");
}

// NEOX rotary over d dims with base rope_theta and original context max_pos_emb; a frequency scale
// of 1 and an extrapolation factor of 0 leave positions unscaled.
ggml_tensor* rotary(ggml_context* ctx, ggml_tensor* t, ggml_tensor* pos, const MedAsrHParams& hp, int d) {
    return ggml_rope_ext(ctx, t, pos, nullptr, d, GGML_ROPE_TYPE_NEOX, hp.max_pos_emb, hp.rope_theta, 1.0f, 0.0f, 1.0f,
                         32.0f, 1.0f);
}

} // namespace

// Builds the batched encoder graph. On invalid input or graph failure it returns with graph unset,
// and a batch below 1 is treated as 1.
EncoderBuild build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int n_mel_frames,
                                 const char* backend_name, int batch, bool with_masks) {
    EncoderBuild g;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    const int64_t N = hp.num_mels, H = hp.hidden, T = n_mel_frames, B = batch < 1 ? 1 : batch;
    const int d = hp.hidden / hp.n_heads;
    g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, N, T, 1, B);
    ggml_set_name(g.mel_in, "mel.in");
    ggml_set_input(g.mel_in);
    debug::mark_tensor_for_dump(g.mel_in);
    const bool direct_pw = conformer::detect_direct_pw(backend_name);

    ggml_tensor* x = subsample(ctx, w, hp, ggml_reshape_3d(ctx, g.mel_in, N, T, B));
    g.subsampling_out = x;
    // Te, the subsampled length, sizes every later per-frame input.
    const int64_t Te = x->ne[1];
    g.t_enc = static_cast<int32_t>(Te);
    // With no layers the graph ends at the subsampler and no logits are built, so logits_raw stays
    // unset.
    if (hp.n_layers == 0) {
        g.output = x;
        ggml_set_output(x);
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, x);
        return g;
    }

    // Positions are an input the caller fills per run; both q and k rotate by them.
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, Te);
    ggml_set_name(g.positions, "enc.positions");
    ggml_set_input(g.positions);
    // Masks exist only for padded batches of two or more; otherwise null masks reach attention and
    // the conv module.
    if (with_masks && B >= 2) {
        g.attn_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Te, 1, 1, B);
        ggml_set_name(g.attn_mask, "enc.attn_pad_mask");
        ggml_set_input(g.attn_mask);
        g.conv_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Te, 1, B, 1);
        ggml_set_name(g.conv_mask, "enc.conv_pad_mask");
        ggml_set_input(g.conv_mask);
    }
    char name[64];
    // Each layer's batch-norm scale and bias are graph inputs uploaded per run, not bound weights.
    for (int i = 0; i < hp.n_layers; ++i) {
        for (auto [list, what] : {std::pair{&g.bn_scale, "scale"}, std::pair{&g.bn_bias, "bias"}}) {
            ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
            std::snprintf(name, sizeof(name), "enc.block.%d.conv_bn.%s", i, what);
            ggml_set_name(t, name);
            ggml_set_input(t);
            list->push_back(t);
        }
    }
    // Flash attention defaults to on, and the environment may override it; the second flag is
    // discarded.
    bool flash = true, unused = true;
    flash::apply_env_overrides(flash, unused);

    const Ctx c{ctx, hp};
    // The attention scale is 1/sqrt(d): d 64 gives 0.125.
    blocks::AttentionShape shape{d, hp.n_heads, 1.0f / std::sqrt(static_cast<float>(d)), flash};
    for (int i = 0; i < hp.n_layers; ++i) {
        const MedAsrBlock& k = w.blocks[static_cast<size_t>(i)];
        const bool first = i == 0;
        x = c.feed_forward(x, k.norm_ff1, k.ff1_up, k.ff1_down);
        if (first) g.block0_post_ff1 = mark(x, "enc.block.0.post_ff1");

        ggml_tensor* h = c.ln(x, k.norm_attn);
        auto heads = [&](ggml_tensor* wt) { return ggml_reshape_4d(ctx, mul_mat_acc(ctx, wt, h), d, hp.n_heads, Te, B); };
        ggml_tensor* q = rotary(ctx, heads(k.attn_q), g.positions, hp, d);
        ggml_tensor* kk = rotary(ctx, heads(k.attn_k), g.positions, hp, d);
        ggml_tensor* att = blocks::multi_head_attention(ctx, q, kk, heads(k.attn_v), g.attn_mask, shape);
        // The attention residual is unweighted, unlike the feed-forward and convolution residuals.
        x = ggml_add(ctx, x, mul_mat_acc(ctx, k.attn_o, att));
        if (first) g.block0_post_attn = mark(x, "enc.block.0.post_attn");

        conformer::BlockView view;
        view.pointwise1_w = k.conv_pointwise1;
        view.depthwise_w = k.conv_depthwise;
        view.pointwise2_w = k.conv_pointwise2;
        view.bn_scale = g.bn_scale[static_cast<size_t>(i)];
        view.bn_shift = g.bn_bias[static_cast<size_t>(i)];
        conformer::BlockParams params;
        params.d_model = hp.hidden;
        params.conv_kernel = hp.conv_kernel;
        params.conv.direct_pw = direct_pw;
        params.conv.direct_dw = true;
        // Padding split for the kernel: kernel 31 gives 15 left and 15 right, and an even kernel 4
        // gives 1 left and 2 right.
        params.conv_left = (hp.conv_kernel - 1) / 2;
        params.conv_right = hp.conv_kernel - 1 - params.conv_left;
        params.conv_mask = g.conv_mask;
        ggml_tensor* conv = conformer::conv_module(ctx, c.ln(x, k.norm_conv), view, params);
        x = c.weighted(x, hp.conv_residual_w0, conv, hp.conv_residual_w1);
        if (first) g.block0_post_conv = mark(x, "enc.block.0.post_conv");

        x = c.feed_forward(x, k.norm_ff2, k.ff2_up, k.ff2_down);
        if (first) g.block0_post_ff2 = mark(x, "enc.block.0.post_ff2");
        std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
        // Each block ends with its own post norm, and its output is kept in block_outs.
        x = mark(c.ln(x, k.norm_post), name);
        g.block_outs.push_back(x);
    }
    g.out_norm = mark(c.ln(x, w.out_norm), "enc.out_norm.out");
    // The CTC weight is reshaped to [H, vocab] so it multiplies the normed output directly.
    ggml_tensor* head = ggml_reshape_2d(ctx, w.ctc_w, H, hp.vocab_size);
    g.logits_raw = mark(ggml_add(ctx, mul_mat_acc(ctx, head, g.out_norm), w.ctc_b), "enc.ctc_logits.raw");
    // logits_raw stays [vocab, Te, B] for slicing per utterance; logits is a contiguous transposed
    // copy.
    g.logits = mark(perm_cont(ctx, g.logits_raw, 1, 0, 2, 3), "enc.ctc_logits");
    ggml_set_output(g.logits_raw);
    ggml_set_output(g.logits);
    g.output = g.logits_raw;
    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "medasr encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Both outputs are expanded so each is computed and kept.
    ggml_build_forward_expand(g.graph, g.logits_raw);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

} // namespace transcribe::medasr
