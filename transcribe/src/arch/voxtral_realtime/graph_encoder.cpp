// The causal audio encoder: two convolutions padded on the left only, rotary sliding-window
// attention blocks with SwiGLU feed-forwards, and the projector that stacks S encoder frames
// into one decoder-width audio token.
#include <cmath>
#include <cstdio>

#include "arch/voxtral_realtime/graphs.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::voxtral_realtime {
namespace {

using debug::dump_point;

using blocks::perm_cont;
using conformer::named;

// Node capacity shared by the single and batched encoder graphs. Each encoder layer adds its
// attention and feed-forward nodes, so more layers need a larger value.
constexpr int k_encoder_nodes = 8192;

// The bias is optional. The key projection passes null because it has no bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = blocks::mul_mat_acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// x [frames, channels] padded on the left by `left` zero frames, convolved, bias, exact GELU.
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int left, int stride) {
    x = ggml_pad_ext(ctx, x, left, 0, 0, 0, 0, 0, 0, 0);
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1);
    // The conv output is [frames, D], so the [D] bias is reshaped to [1, D] to broadcast over
    // every frame.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return blocks::gelu_erf(ctx, y);
}

// h [D, T x B]: B utterances of T frames, each attending only to its own frames.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* h, const EncBlock& b, const HParams& hp, ggml_tensor* pos,
                       ggml_tensor* mask, bool flash, int64_t B) {
    // Integer division: h must hold exactly B times T columns, with utterance b in columns b*T to
    // b*T + T - 1.
    const int64_t T = h->ne[1] / B, nh = hp.enc_n_heads, hd = hp.enc_head_dim;
    auto heads = [&](ggml_tensor* t) { // [hd, nh, T x B] -> [hd, T, nh, B]
        return perm_cont(ctx, ggml_reshape_4d(ctx, t, hd, nh, T, B), 0, 2, 1, 3);
    };
    // NEOX rotary over all T*B columns at once, so pos must have one entry per column. The scaling
    // arguments are neutral: frequency scale 1 and extrapolation factor 0.
    auto rope = [&](ggml_tensor* t) {
        return heads(ggml_rope_ext(ctx, ggml_reshape_3d(ctx, t, hd, nh, T * B), pos, nullptr, int(hd),
                                   GGML_ROPE_TYPE_NEOX, hp.enc_max_positions, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f,
                                   32.0f, 1.0f));
    };
    ggml_tensor* q = rope(linear(ctx, b.q_w, b.q_b, h));
    // Keys carry no bias, unlike queries and values.
    ggml_tensor* k = rope(linear(ctx, b.k_w, nullptr, h));
    ggml_tensor* v = heads(linear(ctx, b.v_w, b.v_b, h));
    // Standard dot-product scaling; a head dimension of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* o;
    // Flash attention already returns [hd, nh, T, B], which reshapes straight to [hd*nh, T*B]. The
    // matmul path yields [hd, T, nh, B] and must permute heads back before that reshape.
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f); // [hd, nh, T, B]
    } else {
        // One [T, T] mask is broadcast over every head and utterance. The sliding window and
        // causality come entirely from what the caller writes into it.
        ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f); // [T_k, T_q, nh, B]
        o = ggml_mul_mat(ctx, perm_cont(ctx, v, 1, 0, 2, 3), p);                             // [hd, T_q, nh, B]
        o = perm_cont(ctx, o, 0, 2, 1, 3);
    }
    return linear(ctx, b.out_w, b.out_b, ggml_reshape_2d(ctx, o, hd * nh, T * B));
}

// Pre-norm residual block: attention, then a gated feed-forward, each added back onto x. B
// defaults to 1 for the single-utterance graph.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const EncBlock& b, const HParams& hp, ggml_tensor* pos,
                   ggml_tensor* mask, bool flash, int64_t B = 1) {
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), b.norm_attn);
    x = ggml_add(ctx, x, attention(ctx, h, b, hp, pos, mask, flash, B));
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), b.norm_ffn);
    // SwiGLU: SiLU of the gate projection times the up projection, before the down projection.
    ggml_tensor* g = ggml_mul(ctx, ggml_silu(ctx, blocks::mul_mat_acc(ctx, b.gate, f)), blocks::mul_mat_acc(ctx, b.up, f));
    return ggml_add(ctx, x, linear(ctx, b.down, b.down_b, g));
}

// mel [M, F, B] -> embedder frames [D, T_enc, B].
ggml_tensor* embedder(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
    // The convolution helper takes frames on the first axis, so mel bins move to the channel axis.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel)); // [F, M, B]
    x = causal_conv(ctx, x, w.conv0_w, w.conv0_b, 2, 1);
    // Stride 2 in the second convolution halves the frame rate; the first keeps it.
    x = causal_conv(ctx, x, w.conv1_w, w.conv1_b, 1, 2); // [T, D, B]
    return ggml_cont(ctx, ggml_transpose(ctx, x));
}

// y [D, frames, B] -> [H, frames / S, B].
ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* y) {
    // Frames past the last full group of S are dropped. For example, 13 frames with S = 4 give n =
    // 3 and frame 12 is discarded. The view is not contiguous across utterances, so it is copied
    // before the reshape.
    const int64_t D = y->ne[0], S = hp.proj_downsample, n = y->ne[1] / S, B = y->ne[2];
    if (n * S != y->ne[1]) y = ggml_cont(ctx, ggml_view_3d(ctx, y, D, n * S, B, y->nb[1], y->nb[2], 0));
    // Frames are contiguous columns of D values, so each new column stacks S consecutive frames as
    // D*S values.
    ggml_tensor* col = ggml_reshape_2d(ctx, y, D * S, n * B);
    ggml_tensor* p = blocks::mul_mat_acc(ctx, w.proj2, blocks::gelu_erf(ctx, blocks::mul_mat_acc(ctx, w.proj1, col)));
    // A single utterance comes back 2-D [H, n]; batches come back 3-D [H, n, B].
    return B > 1 ? ggml_reshape_3d(ctx, p, p->ne[0], n, B) : p;
}


} // namespace

FullEncoderBuild build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel_frames,
                                     bool flash) {
    FullEncoderBuild g;
    // Four or fewer mel frames are rejected before the frame count is derived.
    if (ctx == nullptr || n_mel_frames <= 4) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
        return g;
    }
    g.t_enc = encoder_frames(n_mel_frames);
    // Audio tokens are floored: t_enc not divisible by proj_downsample loses its trailing frames
    // in project.
    g.n_audio = g.t_enc / hp.proj_downsample;
    if (g.n_audio < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime encoder: T_enc=%d too small", g.t_enc);
        return g;
    }
    // positions and mask cover t_enc encoder frames, not mel frames. The caller fills both after
    // the graph is built.
    const int64_t M = hp.enc_num_mel_bins, T = g.t_enc;
    g.mel_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, n_mel_frames), "enc.mel.in");
    g.positions = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.positions");
    g.mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "enc.attn_mask");
    for (ggml_tensor* t : {g.mel_in, g.positions, g.mask}) ggml_set_input(t);
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = g.embedder_out = dump_point(embedder(ctx, w, g.mel_in), "enc.embedder.out");
    char name[64];
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        x = block(ctx, x, w.enc_blocks[size_t(l)], hp, g.positions, g.mask, flash);
        std::snprintf(name, sizeof name, "enc.block.%d.out", l);
        g.block_outs.push_back(dump_point(x, name));
    }
    g.enc_out = dump_point(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), w.final_norm), "enc.out");
    g.output = g.proj_out = dump_point(project(ctx, w, hp, g.enc_out), "proj.out");
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    // Also expands the embedder, final-norm and per-block tensors, so their dump points are nodes
    // of the graph and can be read back.
    ggml_build_forward_expand(g.graph, g.embedder_out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    for (ggml_tensor* t : g.block_outs) ggml_build_forward_expand(g.graph, t);
    return g;
}

EncoderBuildBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int n_mel_frames, int n_batch, bool flash) {
    EncoderBuildBatched g;
    g.n_batch = n_batch;
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", n_mel_frames, n_batch);
        return g;
    }
    g.t_enc = encoder_frames(n_mel_frames);
    g.n_audio = g.t_enc / hp.proj_downsample;
    if (g.n_audio < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", g.t_enc);
        return g;
    }
    const int64_t M = hp.enc_num_mel_bins, T = g.t_enc, B = n_batch;
    g.mel_in = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, M, n_mel_frames, B), "enc.mel.in.batched");
    g.positions = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.positions.batched");
    g.mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "enc.attn_mask.batched");
    for (ggml_tensor* t : {g.mel_in, g.positions, g.mask}) ggml_set_input(t);
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    // Every utterance shares the positions and the mask: the rotary embedding sees them repeated.
    ggml_tensor* pos = ggml_cont(ctx, ggml_repeat(ctx, ggml_reshape_2d(ctx, g.positions, T, 1),
                                                 ggml_new_tensor_2d(ctx, GGML_TYPE_I32, T, B)));
    pos = ggml_reshape_1d(ctx, pos, T * B);
    // Folds the batch into columns so every linear layer runs over all utterances at once.
    // Attention splits them again with B.
    ggml_tensor* x = ggml_reshape_2d(ctx, embedder(ctx, w, g.mel_in), hp.enc_d_model, T * B);
    for (int l = 0; l < hp.enc_n_layers; ++l) x = block(ctx, x, w.enc_blocks[size_t(l)], hp, pos, g.mask, flash, B);
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_eps), w.final_norm);
    g.output = project(ctx, w, hp, ggml_reshape_3d(ctx, x, hp.enc_d_model, T, B));
    // project returns 2-D for a single utterance; this reshape keeps the batched output [H,
    // n_audio, B] for every batch size.
    if (B == 1) g.output = ggml_reshape_3d(ctx, g.output, g.output->ne[0], g.output->ne[1], 1);
    named(g.output, "proj.out.batched");
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::voxtral_realtime
