// Encoder graph: per-frame normalisation, learned asinh compression, a linear embedding, two
// causal strided convolutions, then transformer blocks with per-layer sliding-window masks.
#include <cmath>
#include <string>

#include "arch/moonshine_streaming/graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moonshine_streaming {
namespace {

using conformer::named;
using moonshine::mark_for_dump;

// [C_in, T] -> left-padded causal convolution (kernel 5, stride 2) + bias -> [C_out, ceil(T/2)].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    // The convolution and the padding both run along time, so channel-first input is first
    // transposed and made contiguous.
    ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, x));            // [T, C_in]
    // Padding only the front, by kernel minus one, keeps the convolution causal. For example, T=7
    // pads to 11, and (11-5)/2+1 gives 4 outputs, which equals ceil(7/2).
    t = ggml_pad_ext(ctx, t, 4, 0, 0, 0, 0, 0, 0, 0);                   // 4 zero frames before
    t = conformer::conv_1d_f32(ctx, w, t, 2, 0, 1);                     // [T_out, C_out]
    // The bias is reshaped to one column per channel so it broadcasts over every time step.
    t = ggml_add(ctx, t, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return t;
}

} // namespace

// Two stride-2 halvings, each rounded up, over whole frames. For example, n=16000 with
// frame_len=80 gives F=200, then 100, then T=50, while F=201 gives 101, then 51. Samples past the
// last whole frame are dropped by the division.
int encoder_t_enc(const MoonshineStreamingHParams& hp, int n) {
    if (n <= 0 || hp.frame_len < 1 || n < hp.frame_len) return 0;
    const int F = n / hp.frame_len;
    const int half = (F + 1) / 2;
    return (half + 1) / 2;
}

// out must hold T*T floats, with row i as the query frame. Both bounds are strict, so left=right=1
// lets only j==i through. With left=16, right=4 and i=10, frames 0 to 13 are allowed.
void build_sliding_window_mask(int T, int left, int right, float* out) {
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j)
            out[size_t(i) * size_t(T) + size_t(j)] =
                (int64_t(i) - left < j && int64_t(j) < int64_t(i) + right) ? 0.0f : -INFINITY;
}

// Every block is dumped when n is 8 or fewer. Otherwise the first, the last and the blocks nearest
// the quarter points are dumped. For n=24, 5.75, 11.5 and 17.25 round to 6, 12 and 17, giving
// blocks 0, 6, 12, 17 and 23.
bool dump_block_index(int l, int n) {
    if (n <= 8 || l == 0 || l == n - 1) return true;
    for (double f : {0.25, 0.5, 0.75})
        if (l == int(std::nearbyint(f * (n - 1)))) return true; // the default mode rounds half to even
    return false;
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int n, bool flash) {
    EncoderBuild g;
    if (ctx == nullptr || n <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void*>(ctx), n);
        return g;
    }
    if (hp.frame_len < 1 || n < hp.frame_len) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d \xE2\x86\x92 T_enc=0)",
                n);
        return g;
    }
    // The reshape into [frame_len, F] needs n to equal frame_len*F exactly.
    if (n % hp.frame_len != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n, hp.frame_len);
        return g;
    }
    const int F = n / hp.frame_len;
    const int T = encoder_t_enc(hp, n);
    g.input = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(g.input);
    g.audio_in = mark_for_dump(g.input, "enc.audio.in");
    ggml_tensor* x = ggml_reshape_2d(ctx, g.input, hp.frame_len, F);
    // Per-frame normalisation without a learned scale. Its exact form is not fixed anywhere we
    // rely on, so this is the standard one: population variance, epsilon inside the root.
    g.cmvn_out = mark_for_dump(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
    // Scales the normalised frames by the learned factor exp(comp_log_k). The next two lines form
    // log(y + sqrt(y*y + 1)), which is asinh(y), with scale_bias adding the 1.
    ggml_tensor* y = ggml_mul(ctx, g.cmvn_out, ggml_exp(ctx, w.comp_log_k));
    ggml_tensor* root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f));
    g.comp_out = mark_for_dump(ggml_log(ctx, ggml_add(ctx, y, root)), "enc.embedder.comp.out");
    g.linear_out = mark_for_dump(ggml_silu(ctx, ggml_mul_mat(ctx, w.embed_linear, g.comp_out)), "enc.embedder.linear.out");
    // Only the first convolution gets a SiLU. Each conv output is transposed back to channel-first
    // for the next stage.
    ggml_tensor* c1 = ggml_silu(ctx, causal_conv(ctx, g.linear_out, w.conv1_w, w.conv1_b));
    g.conv1_out = mark_for_dump(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.embedder.conv1.out");
    ggml_tensor* c2 = causal_conv(ctx, g.conv1_out, w.conv2_w, w.conv2_b);
    g.conv2_out = mark_for_dump(ggml_cont(ctx, ggml_transpose(ctx, c2)), "enc.embedder.conv2.out");

    moonshine::AttnShape shape;
    shape.n_heads = hp.enc_n_heads;
    shape.head_dim = hp.enc_head_dim;
    shape.pad_multiple = hp.pad_head_dim_to_multiple_of;
    x = g.conv2_out;
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        // One F32 [T, T] mask input per layer, which build_sliding_window_mask's layout fits. It
        // is cast to F16 inside the graph before the block uses it.
        ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T);
        named(m, ("enc.swa_mask." + std::to_string(l)).c_str());
        ggml_set_input(m);
        g.masks.push_back(m);
        x = moonshine::encoder_block(ctx, x, w.enc_blocks[size_t(l)], shape, nullptr, ggml_cast(ctx, m, GGML_TYPE_F16),
                                     flash);
        g.block_outs.push_back(x);
        if (dump_block_index(l, hp.enc_n_layers)) mark_for_dump(x, ("enc.block." + std::to_string(l) + ".out").c_str());
    }
    // finish_encoder_graph also sets final_out. T is assigned only after a graph exists, so T == 0
    // marks a failed build.
    g.graph = moonshine::finish_encoder_graph(ctx, x, w.enc_final_norm, k_family, g.final_out);
    g.output = g.final_out;
    if (g.graph == nullptr) return g;
    g.T = T;
    return g;
}

} // namespace transcribe::moonshine_streaming
