// Encoder graph: convolutional stem over raw samples, then rotary transformer blocks.
#include <string>

#include "arch/moonshine/graphs.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moonshine {
namespace {

using conformer::named;

// [T, IC] time-major input -> conv + per-channel bias -> activation -> [OC, T_out].
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
    // The per-channel bias is reshaped to [1, OC], so it broadcasts over every output time step.
    ggml_tensor* y = conformer::conv_1d_f32(ctx, w, x, stride, 0, 1); // [T_out, OC]
    if (b) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return y;
}

} // namespace

// Applies three unpadded convolutions in turn, each giving (t - k)/s + 1 frames. For example,
// kernels 127, 7, 3 with strides 64, 3, 2 turn 16000 samples into 249, then 81, then 40 frames. It
// returns 0 if fewer than three sizes are set, if a stride is below 1, or if a stage input is
// shorter than its kernel.
int encoder_t_enc(const MoonshineHParams& hp, int n) {
    if (hp.conv_stem_kernel_sizes.size() < 3 || hp.conv_stem_strides.size() < 3) return 0;
    int t = n;
    for (size_t i = 0; i < 3; ++i) {
        const int k = hp.conv_stem_kernel_sizes[i], s = hp.conv_stem_strides[i];
        if (s < 1 || t < k) return 0;
        t = (t - k) / s + 1;
    }
    return t;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int n_samples, bool flash) {
    EncoderGraph g;
    if (ctx == nullptr || n_samples <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void*>(ctx), n_samples);
        return g;
    }
    // T also sets the length of pos_ids, so the caller must upload T positions.
    const int T = encoder_t_enc(hp, n_samples);
    if (T <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
                n_samples);
        return g;
    }
    const int d = hp.enc_d_model;
    const auto& s = hp.conv_stem_strides;
    g.input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
    ggml_set_input(g.input);
    g.audio_in = mark_for_dump(g.input, "enc.audio.in");
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "enc.pos_ids");
    ggml_set_input(g.pos_ids);

    // The samples become a time-major, single-channel [n_samples, 1] input for the first
    // convolution.
    ggml_tensor* x = ggml_reshape_2d(ctx, g.input, n_samples, 1);
    // The first convolution has no bias and is followed by tanh.
    x = ggml_tanh(ctx, conformer::conv_1d_f32(ctx, w.conv0_w, x, s[0], 0, 1)); // [t1, c0]
    // The dumped stem outputs are stored channel-major, as [channels, frames], after
    // transposition.
    g.conv1_out = mark_for_dump(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");
    x = ggml_group_norm(ctx, g.conv1_out, hp.groupnorm_num_groups, hp.groupnorm_eps);
    // The group-normalised values get a per-channel scale and shift.
    x = ggml_add(ctx, ggml_mul(ctx, x, w.conv_norm_w), w.conv_norm_b);
    g.groupnorm_out = mark_for_dump(x, "enc.groupnorm.out");
    // Each later stem convolution first transposes back to time-major, adds its bias, and then
    // applies erf-based GELU.
    x = blocks::gelu_erf(ctx, stem_conv(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), w.conv1_w, w.conv1_b, s[1]));
    g.conv2_out = mark_for_dump(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv2.out");
    x = blocks::gelu_erf(ctx, stem_conv(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.conv2_out)), w.conv2_w, w.conv2_b,
                                     s[2]));
    g.conv3_out = mark_for_dump(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv3.out");

    AttnShape shape;
    shape.n_heads = hp.enc_n_heads;
    shape.head_dim = d / hp.enc_n_heads;
    shape.pad_multiple = hp.pad_head_dim_to_multiple_of;
    shape.rope_dims = rotary_dims(shape.head_dim, hp.partial_rotary_factor);
    shape.rope_theta = hp.rope_theta;
    x = g.conv3_out;
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        // No mask is passed, so every frame attends to every other frame. Each block output is
        // kept for dumping.
        x = encoder_block(ctx, x, w.enc_blocks[size_t(l)], shape, g.pos_ids, nullptr, flash);
        g.block_outs.push_back(mark_for_dump(x, ("enc.block." + std::to_string(l) + ".out").c_str()));
    }
    g.graph = finish_encoder_graph(ctx, x, w.enc_final_norm, k_family, g.final_out);
    g.output = g.final_out;
    // t_enc is set only when the graph was created, so callers can treat t_enc=0 as failure.
    if (g.graph == nullptr) return g;
    g.t_enc = T;
    return g;
}

} // namespace transcribe::moonshine
