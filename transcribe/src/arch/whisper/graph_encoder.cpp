// The encoder: two convolutions over the log-mel frames, positions, then pre-norm blocks.
#include <cmath>

#include "arch/whisper/graphs.h"
#include "blocks/attention_cpu.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"
#include "blocks/row_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::whisper {

using conformer::named;
using namespace graph_parts;

namespace {

// Both convolutions read channels-first frames ([channels, frames]: the mel input's layout and the
// blocks') and give channels first straight from the product. The patches are cut from that
// layout directly, and bias, GELU and `post` (the positions after the second) are one node. The
// patches stay F32: the product rounds them for F16 weights exactly as F16 patches would be.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                       ggml_tensor* post) {
    ggml_tensor* cols = blocks::channels_first_patches(ctx, x, int(w->ne[0]), stride, 1, GGML_TYPE_F32); // [K*C, T]
    ggml_tensor* y = blocks::mul_mat_acc(ctx, ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]), cols);
    return blocks::bias_gelu_erf(ctx, y, b, post); // [d, T_out]
}

ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* h, const WhisperEncBlock& b, int H, int d, int T,
                            bool flash) {
    const int hd = d / H;
    ggml_tensor* q = heads_first(ctx, linear(ctx, b.q_w, b.q_b, h), hd, H, T);
    ggml_tensor* k = heads_first(ctx, linear(ctx, b.k_w, nullptr, h), hd, H, T);
    ggml_tensor* v = heads_first(ctx, linear(ctx, b.v_w, b.v_b, h), hd, H, T);
    // Flash attention reads each head's rows in place: copying the three permuted projections
    // would cost as much as a third of the attention itself on 1500 frames.
    const float scale = 1.0f / std::sqrt(float(hd));
    if (flash) {
        ggml_tensor* o = blocks::flash_attention(ctx, q, k, v, nullptr, scale); // [hd, H, T]
        return linear(ctx, b.out_w, nullptr, ggml_reshape_2d(ctx, o, d, T)); // bias: with the residual
    }
    ggml_tensor* o = attention_core(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), v, nullptr, scale, false);
    return linear(ctx, b.out_w, nullptr, o); // the caller adds the bias with the residual
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                 int n_mel_frames, bool flash, const char* /*name*/) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    if (n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                n_mel_frames);
        return g;
    }
    const int T = n_mel_frames / 2;
    if (T > hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.enc_max_source_positions);
        return g;
    }
    const int d = hp.enc_d_model, H = hp.enc_n_heads;
    ggml_tensor* mel = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames), "enc.mel.in");
    ggml_set_input(mel);
    debug::mark_tensor_for_dump(mel);
    g.input_tensor = g.mel_in = mel;

    ggml_tensor* x = named(conv_gelu(ctx, mel, w.conv0_w, w.conv0_b, 1, nullptr), "enc.conv1.out");
    debug::mark_tensor_for_dump(x);
    g.conv1_out = x;

    ggml_tensor* pos = T == hp.enc_max_source_positions
                           ? w.enc_pos_emb
                           : ggml_view_2d(ctx, w.enc_pos_emb, d, T, w.enc_pos_emb->nb[1], 0);
    if (pos != w.enc_pos_emb) named(pos, "enc.pos_emb");
    debug::mark_tensor_for_dump(pos);
    g.pos_emb = pos;
    // The positions join the second convolution's node unless its own output is to be dumped.
    const bool dumps = debug::enabled();
    x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2, dumps ? nullptr : pos);
    g.conv2_out = dumps ? named(x, "enc.conv2.out") : nullptr;
    if (dumps) {
        debug::mark_tensor_for_dump(x);
        x = ggml_add(ctx, x, pos);
    }
    x = named(x, "enc.embed.out");
    debug::mark_tensor_for_dump(x);
    g.embed_out = x;

    char name[64];
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        const WhisperEncBlock& b = w.enc_blocks[size_t(i)];
        ggml_tensor* h = blocks::layer_norm_affine(ctx, x, b.norm_attn_w, b.norm_attn_b, k_norm_eps);
        x = blocks::add_bias_residual(ctx, x, self_attention(ctx, h, b, H, d, T, flash), b.out_b);
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        named(x, name);
        debug::mark_tensor_for_dump(x);
        g.block_outs.push_back(x);
        if (i == 0) g.first_block_out = x;
        g.last_block_out = x;
    }
    x = named(blocks::layer_norm_affine(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b, k_norm_eps), "enc.final");
    debug::mark_tensor_for_dump(x);
    g.final_out = g.output_tensor = x;
    ggml_set_output(x);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, x);
    return g;
}

} // namespace transcribe::whisper
