// The audio encoder (two convolutions over log-mel frames, learned positions, pre-norm
// attention blocks) and the projector that folds groups of encoder frames into audio
// embeddings of the decoder's width, for one chunk or a batch of chunks.
#include <cmath>
#include <cstdio>

#include "arch/voxtral/graphs.h"
#include "blocks/attention_cpu.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::voxtral {
namespace {

using blocks::perm_cont;
using conformer::named;

// This is the node capacity given to ggml_new_graph_custom for each encoder graph, single or
// batched.
constexpr int k_encoder_nodes = 8192;

// Applies a weight through mul_mat_acc. The bias is added only when one is given, which lets the
// key projection run without one.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = blocks::mul_mat_acc(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// [frames, channels, B] -> conv, bias, exact GELU -> [frames_out, D, B].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 1, 1);
    // The bias is reshaped to [1, C, 1] so that it broadcasts over every frame and every batch
    // entry.
    y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
    return blocks::gelu_erf(ctx, y);
}

// Self-attention without a mask over x [D, T, B].
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* h, const VoxtralEncBlock& b, int n_heads, bool flash) {
    // hd is exact because the loaded hparams require d_model to divide evenly by n_heads.
    const int64_t D = h->ne[0], T = h->ne[1], B = h->ne[2], hd = D / n_heads;
    // The lambda splits D into heads as [hd, H, T, B] and then swaps T and H. Each head becomes a
    // separate [hd, T] slice for the matmuls.
    auto heads = [&](ggml_tensor* t) { // [hd, T, H, B]
        return perm_cont(ctx, ggml_reshape_4d(ctx, t, hd, n_heads, T, B), 0, 2, 1, 3);
    };
    ggml_tensor* q = heads(linear(ctx, b.q_w, b.q_b, h));
    ggml_tensor* k = heads(linear(ctx, b.k_w, nullptr, h));
    ggml_tensor* v = heads(linear(ctx, b.v_w, b.v_b, h));
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* o;
    if (flash) {
        o = blocks::flash_attention(ctx, q, k, v, nullptr, scale); // [hd, H, T, B]
    } else {
        // mul_mat(k, q) gives scores [T_k, T_q, H, B]. The soft-max takes the scale and no mask,
        // so every frame sees every frame.
        ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f); // [T_k, T_q, H, B]
        // V is transposed to [T, hd] per head so that the product with the probabilities comes out
        // as [hd, T_q, H, B].
        o = ggml_mul_mat(ctx, perm_cont(ctx, v, 1, 0, 2, 3), p);                                // [hd, T_q, H, B]
        // Both paths end in [hd, H, T, B]. This lets the reshape to [D, T, B] lay the heads side
        // by side in each frame's D values.
        o = perm_cont(ctx, o, 0, 2, 1, 3);                                                      // [hd, H, T, B]
    }
    return linear(ctx, b.out_w, b.out_b, ggml_reshape_3d(ctx, o, D, T, B));
}

// Holds what one encoder pass produces. block_outs is filled only when dump points are requested.
struct Encoded {
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
};

// mel [M, T, B] -> encoder output [D, P, B] and projector output [H, P/S, B].
Encoded encode(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp, ggml_tensor* mel, bool flash,
               bool dump_points) {
    Encoded e;
    // The convolutions take frames along the first dimension, so the mel tensor is transposed from
    // [M, T, B] to [T, M, B].
    ggml_tensor* x = perm_cont(ctx, mel, 1, 0, 2, 3); // [T, M, B]
    x = conv_gelu(ctx, x, w.conv0_w, w.conv0_b, 1);
    // The stride-2 convolution halves the frame count. The builders admit only mel lengths that
    // make P equal enc_max_source_positions, so the position table added next matches row for row.
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);    // [P, D, B]
    x = ggml_add(ctx, perm_cont(ctx, x, 1, 0, 2, 3), w.enc_pos_emb); // [D, P, B]
    char name[64];
    // Each layer is pre-norm. Attention and then the GELU feed-forward each read a layer-normed
    // copy and add back onto x.
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        const VoxtralEncBlock& b = w.enc_blocks[size_t(i)];
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
        x = ggml_add(ctx, x, self_attention(ctx, h, b, hp.enc_n_heads, flash));
        h = conformer::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        h = blocks::gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, h));
        x = ggml_add(ctx, x, linear(ctx, b.fc2_w, b.fc2_b, h));
        if (dump_points) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            named(x, name);
            debug::mark_tensor_for_dump(x);
            e.block_outs.push_back(x);
        }
    }
    x = conformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    e.enc_out = x;
    // S consecutive frames form one row of the projector's input.
    const int64_t n_tokens = hp.proj_downsample > 0 ? hp.enc_max_source_positions / hp.proj_downsample : 0;
    ggml_tensor* rows = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, n_tokens, x->ne[2]);
    // The projector is two matmuls with an exact GELU between them, with no biases.
    e.proj_out = blocks::mul_mat_acc(ctx, w.proj2, blocks::gelu_erf(ctx, blocks::mul_mat_acc(ctx, w.proj1, rows)));
    return e;
}

} // namespace

VoxtralEncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        int n_mel_frames, bool use_flash) {
    VoxtralEncoderGraph g;
    // The stride-2 convolution needs an even frame count.
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
                n_mel_frames);
        return g;
    }
    // The mel input must be padded to twice max_source_positions. A shorter or longer chunk would
    // not match the position table.
    if (n_mel_frames / 2 != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                n_mel_frames / 2, hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
        return g;
    }
    g.mel_in = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames), "enc.mel.in");
    ggml_set_input(g.mel_in);
    // The 2-D input is viewed as a batch of one, so the same encode path serves both builders.
    Encoded e = encode(ctx, w, hp, ggml_reshape_3d(ctx, g.mel_in, hp.enc_num_mel_bins, n_mel_frames, 1), use_flash,
                       true);
    g.enc_out = named(e.enc_out, "enc.out");
    debug::mark_tensor_for_dump(g.enc_out);
    g.proj_out = g.output = named(e.proj_out, "proj.out");
    debug::mark_tensor_for_dump(g.proj_out);
    ggml_set_output(g.proj_out);
    g.block_outs = std::move(e.block_outs);
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
        return g;
    }
    // The projector output is expanded first. The encoder output and the per-block dumps are
    // expanded after it, so that debug runs can read them.
    ggml_build_forward_expand(g.graph, g.proj_out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    for (ggml_tensor* t : g.block_outs) ggml_build_forward_expand(g.graph, t);
    return g;
}

// Encodes n_chunks mel chunks in one graph. Flash attention is required and no debug dumps are
// made.
VoxtralBatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                       const VoxtralHParams& hp, int n_mel_frames, int n_chunks,
                                                       bool use_flash) {
    VoxtralBatchedEncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0 || !use_flash || n_chunks <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", n_mel_frames,
                n_chunks, int(use_flash));
        return g;
    }
    if (n_mel_frames / 2 != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
                n_mel_frames / 2, hp.enc_max_source_positions);
        return g;
    }
    g.mel_in = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames, n_chunks),
                     "enc.mel.in.batched");
    ggml_set_input(g.mel_in);
    g.output = named(encode(ctx, w, hp, g.mel_in, true, false).proj_out, "proj.out.batched");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, k_encoder_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::voxtral
