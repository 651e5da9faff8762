// The granite_speech encoder (granite conformer, hidden-layer captures, intermediate CTC) and
// the windowed Q-Former projector.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arch/granite/granite_model.h"
#include "blocks/attention.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::granite {
namespace {

using blocks::mul_mat_acc;

// Matrix product through mul_mat_acc, then the bias broadcast over every row.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return ggml_add(ctx, mul_mat_acc(ctx, w, x), b);
}

// Layer norm over the first axis, then the elementwise weight and bias.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int frames) {
    EncoderGraph g;
    const int C = hp.enc_context_size, T = frames, L = hp.enc_n_layers;
    // The conformer's shared input builder fills the base part of the graph: mel input, chunk
    // mask, zero padding, position rows and block count. It uses context size C for T frames.
    static_cast<granite_conformer::EncoderInputs&>(g) =
        granite_conformer::encoder_inputs(ctx, hp.enc_input_dim, hp.enc_hidden, C, T);
    auto record = [&](ggml_tensor* t, const std::string& name) {
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        g.dumps.emplace_back(name, t);
        return t;
    };
    ggml_tensor* x = record(linear(ctx, w.input_w, w.input_b, g.mel_in), "enc.input_linear.out");
    granite_conformer::Stage stage{T, g.n_blocks, g.mask, g.zero_pad, nullptr, g.pos_rows};
    const granite_conformer::BlockShape shape{hp.enc_n_heads, hp.enc_head_dim, C, false};
    std::vector<ggml_tensor*> captures;
    char name[64];
    for (int i = 0; i < L; ++i) {
        x = granite_conformer::build_block(ctx, x, w.enc_blocks[size_t(i)], stage, shape, nullptr);
        // A failed block returns at once, leaving graph null, which callers can test.
        if (x == nullptr) return g;
        // The layer list is 1-based, so block index i matches entry i + 1. With {4}, the output of
        // block index 3 is captured.
        if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), i + 1) != hp.cat_hidden_layers.end())
            captures.push_back(x);
        if (i == 0 || i == L / 2 || i == L - 1) {
            std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
            record(x, name);
        }
        // Self-conditioning runs once, after the block where i + 1 == L / 2. With L = 16 that is
        // after the 8th block. Its output replaces x for the remaining blocks.
        if (i + 1 == L / 2) x = granite_conformer::self_condition(ctx, x, w.ctc_w, w.ctc_b, w.bypass_w, w.bypass_b).out;
    }
    ggml_tensor* out = nullptr;
    // Concatenating along axis 0 widens the features: captures in list order, then the last block.
    // With no captures, out is simply x.
    for (ggml_tensor* c : captures) out = out ? ggml_concat(ctx, out, c, 0) : c;
    out = out ? ggml_concat(ctx, out, x, 0) : x;
    g.output = record(out, "enc.out");
    ggml_set_output(g.output);
    // The graph is created after all tensors exist. Expanding from the output and from each dump
    // pulls in every node it depends on.
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    for (const auto& d : g.dumps) ggml_build_forward_expand(g.graph, d.second);
    return g;
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int frames) {
    ProjectorGraph g;
    const int64_t Q = hp.prj_hidden, Qe = hp.prj_encoder_hidden, W = hp.window_size;
    // The heads must split prj_hidden evenly, or the graph is returned empty.
    if (Q % hp.prj_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)",
                hp.prj_hidden, hp.prj_n_heads);
        return g;
    }
    const float eps = hp.prj_layer_norm_eps;
    g.n_windows = int32_t((frames + W - 1) / W);
    g.pad_len = int32_t(W * g.n_windows - frames);
    const int64_t NQ = W / hp.downsample_rate, NW = g.n_windows;
    g.n_tokens = int32_t(NQ * NW);
    g.enc_in = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Qe, frames), "proj.enc_in");
    ggml_tensor* enc = g.enc_in;
    // Zero-size tensors are avoided: the pad input exists only when frames is not a multiple of W,
    // and the caller fills it.
    if (g.pad_len > 0) {
        g.pad = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Qe, g.pad_len), "proj.enc_pad");
        enc = ggml_concat(ctx, enc, g.pad, 1);
    }
    // Once padded, the frames number exactly W × NW, so they fold into NW windows of W frames
    // each.
    enc = ggml_reshape_3d(ctx, enc, Qe, W, NW);
    ggml_tensor* query = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
    // The learned query is viewed as 3 rows of width Q and normalized once by the Q-Former's final
    // norm, before any layer.
    query = norm(ctx, ggml_reshape_2d(ctx, query, Q, 3), w.final_norm_w, w.final_norm_b, eps);
    // The new 3-D tensor supplies only the target shape. Every window gets its own copy of the
    // query rows.
    ggml_tensor* x = ggml_repeat(ctx, query, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Q, NQ, NW));
    for (const ProjBlock& b : w.proj_blocks) {
        // Self-attention among each window's queries, with heads of width Q / prj_n_heads.
        ggml_tensor* sa = blocks::window_attention(ctx, linear(ctx, b.sa_q_w, b.sa_q_b, x), linear(ctx, b.sa_k_w, b.sa_k_b, x),
                                       linear(ctx, b.sa_v_w, b.sa_v_b, x), hp.prj_n_heads);
        sa = ggml_reshape_3d(ctx, sa, Q, NQ, NW);
        x = norm(ctx, ggml_add(ctx, linear(ctx, b.sa_o_w, b.sa_o_b, sa), x), b.norm_sa_w, b.norm_sa_b, eps);
        // Cross-attention: queries come from the current x, while keys and values come from that
        // window's encoder frames.
        ggml_tensor* ca = blocks::window_attention(ctx, linear(ctx, b.ca_q_w, b.ca_q_b, x), linear(ctx, b.ca_k_w, b.ca_k_b, enc),
                                       linear(ctx, b.ca_v_w, b.ca_v_b, enc), hp.prj_n_heads);
        ca = ggml_reshape_3d(ctx, ca, Q, NQ, NW);
        x = norm(ctx, ggml_add(ctx, linear(ctx, b.ca_o_w, b.ca_o_b, ca), x), b.norm_ca_w, b.norm_ca_b, eps);
        // GELU (erf form) between the up and down projections, then the residual and post-norm as
        // in the two attention parts.
        ggml_tensor* f = linear(ctx, b.down_w, b.down_b, blocks::gelu_erf(ctx, linear(ctx, b.up_w, b.up_b, x)));
        x = norm(ctx, ggml_add(ctx, f, x), b.norm_ffn_w, b.norm_ffn_b, eps);
    }
    g.qformer_out = x;
    ggml_set_name(x, "proj.qformer.out");
    debug::mark_tensor_for_dump(x);
    // The windows are flattened into NQ × NW token rows in window order, then projected to the
    // audio token width.
    g.output = linear(ctx, w.proj_w, w.proj_b, ggml_reshape_2d(ctx, x, Q, NQ * NW));
    ggml_set_name(g.output, "proj.out");
    ggml_set_output(g.output);
    debug::mark_tensor_for_dump(g.output);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    // qformer_out is expanded too, so its debug dump is computed alongside the output.
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace transcribe::granite
