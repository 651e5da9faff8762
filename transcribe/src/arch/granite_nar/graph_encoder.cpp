// The granite_speech_nar encoder (granite conformer with the mid-layer CTC, captured layers and
// the BPE draft head) and the windowed query-transformer projector.
#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "arch/granite_nar/granite_nar_model.h"
#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::granite_nar {
namespace {

using blocks::mul_mat_acc;
using blocks::perm_cont;

// Builds two ggml graphs: the speech encoder and the windowed query-transformer projector. The
// encoder maps mel frames through an input linear and L conformer blocks. After block L/2 - 1 it
// swaps the stream for the self-conditioned sum and exposes CTC logits and per-frame blank
// probabilities. It keeps the outputs of the blocks chosen by layer_indices and concatenates them
// along features into cat_out, and when a BPE head is loaded it pools the last block into windows
// and emits argmax ids. The projector takes such a concatenation as enc_in and yields
// prj_block_size / prj_downsample_rate tokens per window.
constexpr int64_t k_chunk = 256;

// The bias is added after the product and is broadcast by ggml_add across every column, so one
// bias vector serves all frames or tokens.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return ggml_add(ctx, mul_mat_acc(ctx, w, x), b);
}

// ggml_norm normalises each column over its first dimension (features), then the per-feature scale
// and shift are applied: a LayerNorm.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// The learnt window positions and queries may be stored in another type; they are added to F32
// activations, so they are cast first.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Pools x [H, T] into windows of V frames weighted by each frame's non-blank probability, and
// proposes one BPE class per window.
void build_bpe_head(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, ggml_tensor* x,
                    ggml_tensor* blank, EncoderGraph& g) {
    // W is the window count rounded up and pad the frames added to fill the last window; e.g. T =
    // 10, V = 4 gives W = 3 and pad = 2.
    const int64_t V = hp.bpe_pool_window, T = x->ne[1], H = x->ne[0];
    const int64_t W = (T + V - 1) / V, pad = V * W - T;
    // Turns each blank probability p into 1 - p, the frame's non-blank mass.
    ggml_tensor* nb = ggml_scale_bias(ctx, blank, -1.0f, 1.0f); // [1, T]
    // ggml_pad appends zeros, so padded frames get zero mass and add nothing to their window's
    // pooled vector.
    if (pad > 0) {
        nb = ggml_pad(ctx, nb, 0, int(pad), 0, 0);
        x = ggml_pad(ctx, x, 0, int(pad), 0, 0);
    }
    // One column per window, so sum_rows yields each window's total non-blank mass.
    nb = ggml_reshape_2d(ctx, nb, V, W);
    g.window_mass = ggml_sum_rows(ctx, nb); // [1, W]
    ggml_set_name(g.window_mass, "enc.bpe_window_mass");
    ggml_set_output(g.window_mass);
    g.n_windows = int32_t(W);
    // The clamp keeps an all-blank window (mass 0) from dividing by zero; its weights stay 0 and
    // its pooled vector is zero.
    ggml_tensor* weights = ggml_div(ctx, nb, ggml_clamp(ctx, g.window_mass, 1e-9f, FLT_MAX)); // [V, W]
    // The [1, V, W] weights broadcast over the H features of every frame.
    ggml_tensor* weighted = ggml_mul(ctx, ggml_reshape_3d(ctx, x, H, V, W), ggml_reshape_3d(ctx, weights, 1, V, W));
    // Moving frames to the first axis lets sum_rows add the weighted frames of each window,
    // leaving [H, W].
    ggml_tensor* pooled = ggml_reshape_2d(ctx, ggml_sum_rows(ctx, perm_cont(ctx, weighted, 1, 0, 2, 3)), H, W);
    ggml_set_name(pooled, "enc.bpe_pooled");
    // Each argmax output covers at most k_chunk windows; e.g. W = 600 gives parts of 256, 256 and
    // 88 ids, kept in window order in window_ids.
    for (int64_t first = 0; first < W; first += k_chunk) {
        const int64_t n = std::min(k_chunk, W - first);
        ggml_tensor* chunk = ggml_view_2d(ctx, pooled, H, n, pooled->nb[1], size_t(first) * pooled->nb[1]);
        // argmax picks, per window column, the highest-scoring BPE class.
        ggml_tensor* ids = ggml_argmax(ctx, linear(ctx, w.bpe_w, w.bpe_b, chunk));
        ggml_set_output(ids);
        g.window_ids.push_back(ids);
    }
}

// The block a layer_indices entry selects: e > 0 block e - 1, 0 block 0, e < 0 block L + e.
int captured_block(int32_t e, int L) { return e > 0 ? e - 1 : (e == 0 ? 0 : L + e); }

} // namespace

// Each early return leaves g.graph null; a missing capture or a failed graph allocation also
// leaves cat_out null.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int frames,
                                 bool /*flash*/) {
    EncoderGraph g;
    const int C = hp.enc_context_size, T = frames, L = hp.enc_n_layers;
    // Fills the EncoderInputs part of g (mel input, mask, padding and position tensors) from the
    // shared conformer helper.
    static_cast<granite_conformer::EncoderInputs&>(g) =
        granite_conformer::encoder_inputs(ctx, hp.enc_input_dim, hp.enc_hidden, C, T);
    // Besides naming and marking, keeping the tensor in g.dumps makes it a graph root later, so it
    // is computed even when no output depends on it.
    auto record = [&](ggml_tensor* t, const std::string& name) {
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        g.dumps.emplace_back(name, t);
        return t;
    };
    ggml_tensor* x = record(linear(ctx, w.input_w, w.input_b, g.mel_in), "enc.input_linear.out");
    const granite_conformer::Stage stage{T, g.n_blocks, g.mask, g.zero_pad, nullptr, g.pos_rows};
    const granite_conformer::BlockShape shape{hp.enc_n_heads, hp.enc_head_dim, C, false};
    // One slot per layer_indices entry, left null until its block has been built.
    std::vector<ggml_tensor*> captures(hp.layer_indices.size(), nullptr);
    char name[64];
    for (int b = 0; b < L; ++b) {
        granite_conformer::BlockTaps taps;
        // Intermediate taps are collected for block 0 only.
        x = granite_conformer::build_block(ctx, x, w.enc_blocks[size_t(b)], stage, shape, b == 0 ? &taps : nullptr);
        // A null block output stops the build with no graph.
        if (x == nullptr) return g;
        if (b == 0) {
            record(taps.post_ff1, "enc.block.0.post_ff1");
            record(taps.post_attn, "enc.block.0.post_attn");
            record(taps.post_conv, "enc.block.0.post_conv");
            record(taps.post_ff2, "enc.block.0.post_ff2");
        }
        // Records the first block, both sides of the self-conditioning point and the last block;
        // e.g. L = 16 records blocks 0, 7, 8 and 15.
        if (b == 0 || b == L / 2 - 1 || b == L / 2 || b == L - 1) {
            std::snprintf(name, sizeof(name), "enc.block.%d.out", b);
            x = ggml_cont(ctx, x); // a name of its own, apart from the self-conditioned sum below
            record(x, name);
        }
        // Self-conditioning follows block L / 2 whatever the file's self_cond_layer says.
        if (b + 1 == L / 2) {
            // sc.out is the stream after the bypass projection; the later blocks and any capture
            // of this block see it, not the raw block output.
            const auto sc = granite_conformer::self_condition(ctx, x, w.ctc_w, w.ctc_b, w.bypass_w, w.bypass_b);
            g.ctc_logits = sc.logits;
            ggml_set_name(g.ctc_logits, "enc.ctc_logits");
            ggml_set_output(g.ctc_logits);
            debug::mark_tensor_for_dump(g.ctc_logits);
            g.dumps.emplace_back("enc.ctc_logits", g.ctc_logits);
            // Takes the first class of each frame's probabilities as the blank probability and
            // copies it into a contiguous [1, T] tensor for the BPE pooling.
            g.blank_probs = ggml_cont(ctx, ggml_view_2d(ctx, sc.probs, 1, T, sc.probs->nb[1], 0));
            ggml_set_name(g.blank_probs, "enc.mid_blank_probs");
            ggml_set_output(g.blank_probs);
            x = sc.out;
        }
        // Captures are taken after self-conditioning, so an entry naming block L/2 - 1 gets the
        // conditioned sum. E.g. L = 16 with entries {-1, 8} captures blocks 15 and 7, in entry
        // order.
        for (size_t s = 0; s < hp.layer_indices.size(); ++s)
            if (captured_block(hp.layer_indices[s], L) == b) captures[s] = x;
    }
    // The BPE head pools the last block's output, and runs only when its weights, the blank
    // probabilities and a positive window are all present.
    if (w.bpe_w && g.blank_probs && hp.bpe_pool_window > 0) build_bpe_head(ctx, w, hp, x, g.blank_probs, g);
    for (size_t s = 0; s < captures.size(); ++s) {
        // An entry whose block falls outside 0..L-1 never matches and ends here.
        if (captures[s] == nullptr) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar encoder: missing capture for layer index %d",
                    hp.layer_indices[s]);
            return g;
        }
        // Concatenating along features gives [H * k, T] for k entries, the layout the projector's
        // enc_in expects, one H-row slice per entry.
        g.cat_out = g.cat_out ? ggml_concat(ctx, g.cat_out, captures[s], 0) : captures[s];
    }
    // With one capture cat_out would be a block output itself; the copy lets it be named and made
    // an output without renaming that block tensor.
    if (captures.size() == 1) g.cat_out = ggml_cont(ctx, g.cat_out);
    ggml_set_name(g.cat_out, "enc.cat_out");
    ggml_set_output(g.cat_out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
        g.cat_out = nullptr;
        return g;
    }
    // The side outputs do not feed cat_out, so each is expanded as its own root or it would be
    // left out of the graph.
    ggml_build_forward_expand(g.graph, g.cat_out);
    for (ggml_tensor* t : {g.ctc_logits, g.blank_probs, g.window_mass})
        if (t) ggml_build_forward_expand(g.graph, t);
    for (ggml_tensor* t : g.window_ids) ggml_build_forward_expand(g.graph, t);
    for (const auto& d : g.dumps) ggml_build_forward_expand(g.graph, d.second);
    return g;
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp,
                                     int frames) {
    ProjectorGraph g;
    // Q is the query width, Ed one captured layer's width, B the frames per window and R the
    // frames averaged into one query.
    const int64_t Q = hp.prj_hidden, Ed = hp.prj_encoder_dim, B = hp.prj_block_size, R = hp.prj_downsample_rate;
    // window_attention splits the Q features evenly across the heads.
    if (Q % hp.prj_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0",
                hp.prj_hidden, hp.prj_n_heads);
        return g;
    }
    const float eps = hp.prj_layernorm_eps;
    // E.g. T = 100, B = 15, R = 5 gives NW = 7, NQ = 3, 21 tokens and pad_len = 5.
    const int64_t T = frames, NW = (T + B - 1) / B, NQ = B / R;
    g.n_windows = int32_t(NW);
    g.n_tokens = int32_t(NW * NQ);
    g.pad_len = int32_t(NW * B - T);
    // Per frame, layer i of the concatenation occupies rows i * Ed to (i + 1) * Ed - 1.
    g.enc_in = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Ed * hp.prj_num_encoder_layers, T), "proj.enc_in");
    ggml_tensor* joined = nullptr;
    for (int i = 0; i < hp.prj_num_encoder_layers; ++i) {
        // The byte offset selects layer i inside each column, while the column stride walks the
        // frames.
        ggml_tensor* layer = ggml_view_2d(ctx, g.enc_in, Ed, T, g.enc_in->nb[1], size_t(i) * size_t(Ed) * sizeof(float));
        layer = norm(ctx, layer, w.layer_norm_w[size_t(i)], w.layer_norm_b[size_t(i)], eps);
        joined = joined ? ggml_concat(ctx, joined, layer, 0) : layer;
    }
    // Each layer is normalised on its own, then the joined features are projected to Q and passed
    // through an erf GELU.
    ggml_tensor* h = blocks::gelu_erf(ctx, linear(ctx, w.layer_proj_w, w.layer_proj_b, joined));
    if (g.pad_len > 0) {
        // The pad tensor is filled with zeros at upload, appending pad_len silent frames so T
        // reaches NW * B.
        g.pad = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Q, g.pad_len), "proj.t_pad_zero");
        h = ggml_concat(ctx, h, g.pad, 1);
    }
    h = ggml_reshape_3d(ctx, h, Q, B, NW);
    // Only keys and values carry the learnt per-position embeddings, broadcast across every
    // window.
    ggml_tensor* kv = ggml_add(ctx, h, as_f32(ctx, w.window_positions));
    // Queries start as the mean of each group of R frames of a window (a trailing partial group
    // takes no part), plus the learnt queries.
    ggml_tensor* groups = ggml_view_4d(ctx, h, Q, R, NQ, NW, h->nb[1], size_t(R) * h->nb[1], h->nb[2], 0);
    // Moving the R frames to the first axis lets ggml_mean average them.
    ggml_tensor* mean = ggml_mean(ctx, perm_cont(ctx, groups, 1, 0, 2, 3)); // [1, Q, NQ, NW]
    ggml_tensor* x = ggml_add(ctx, ggml_reshape_3d(ctx, mean, Q, NQ, NW), as_f32(ctx, w.query));
    // Each block is pre-norm: queries attend to the B key/value frames of their own window, then a
    // SiLU MLP, each added back to x.
    for (const ProjBlock& b : w.proj_blocks) {
        ggml_tensor* y = norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
        ggml_tensor* a = blocks::window_attention(ctx, linear(ctx, b.q_w, b.q_b, y), linear(ctx, b.k_w, b.k_b, kv),
                                                  linear(ctx, b.v_w, b.v_b, kv), hp.prj_n_heads);
        x = ggml_add(ctx, x, linear(ctx, b.o_w, b.o_b, ggml_reshape_3d(ctx, a, Q, NQ, NW)));
        ggml_tensor* f = ggml_silu(ctx, linear(ctx, b.fc1_w, b.fc1_b, norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps)));
        x = ggml_add(ctx, x, linear(ctx, b.fc2_w, b.fc2_b, f));
    }
    // The copy gives the block stack's result its own tensor to dump.
    g.qformer_out = ggml_cont(ctx, x);
    ggml_set_name(g.qformer_out, "proj.qformer.out");
    debug::mark_tensor_for_dump(g.qformer_out);
    // All NQ * NW tokens become columns of one matrix for the output norm and the projection to
    // the language-model width.
    ggml_tensor* out = norm(ctx, ggml_reshape_2d(ctx, g.qformer_out, Q, NQ * NW), w.out_norm_w, w.out_norm_b, eps);
    g.output = linear(ctx, w.out_linear_w, w.out_linear_b, out);
    ggml_set_name(g.output, "proj.out");
    ggml_set_output(g.output);
    debug::mark_tensor_for_dump(g.output);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    // qformer_out is expanded too so it stays in the graph for its dump.
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

} // namespace transcribe::granite_nar
