// The diarizer's network after the FastConformer encoder: projection, post-norm Transformer
// blocks and the speaker head.
#include <cmath>

#include "arch/sortformer/sortformer_model.h"
#include "blocks/attention.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"

namespace transcribe::sortformer {
namespace {

using blocks::linear;

// Post-norm residual: normalizes a + x with epsilon 1e-5, scales by w and adds b only when a bias
// exists.
ggml_tensor* add_norm(ggml_context* ctx, ggml_tensor* a, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_norm(ctx, ggml_add(ctx, a, x), 1e-5f);
    y = ggml_mul(ctx, y, w);
    return b ? ggml_add(ctx, y, b) : y;
}

// Names the tensor and marks it so the dump step can find it by that name.
ggml_tensor* named(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

} // namespace

// Splits d_model into n_heads heads of d_model / n_heads: 192 and 8 give heads of 24 and a scale
// of 1/sqrt(24); integer division drops any remainder.
ggml_tensor* tf_block(ggml_context* ctx, const SortformerTfBlock& b, ggml_tensor* x, int32_t d_model, int32_t n_heads,
                      int64_t T) {
    const int32_t h = d_model / n_heads;
    auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
        return ggml_reshape_3d(ctx, linear(ctx, w, bias, x), h, n_heads, T);
    };
    blocks::AttentionShape shape;
    shape.head_dim = h;
    shape.n_head = n_heads;
    shape.scale = 1.0f / std::sqrt(static_cast<float>(h));
    ggml_tensor* att = blocks::multi_head_attention(ctx, heads(b.q_w, b.q_b), heads(b.k_w, b.k_b),
                                                    heads(b.v_w, b.v_b), nullptr, shape);
    att = ggml_reshape_2d(ctx, att, d_model, T);
    // The attention output is projected, then added to the block input before the first norm.
    ggml_tensor* x1 = add_norm(ctx, linear(ctx, b.out_w, b.out_b, att), x, b.norm_1_w, b.norm_1_b);
    // The feed-forward path runs on the first norm's output and is added back to it in the second
    // norm.
    ggml_tensor* f = linear(ctx, b.ff_out_w, b.ff_out_b, ggml_relu(ctx, linear(ctx, b.ff_in_w, b.ff_in_b, x1)));
    return add_norm(ctx, f, x1, b.norm_2_w, b.norm_2_b);
}

// Passes (P - 1) / 2 as the table's last argument, so P = 9 gives 4.
void fill_rel_pos_emb(std::vector<float>& out, std::vector<float>& inv_freq, int64_t P, int32_t D) {
    fastconformer::fill_positional_table(out, inv_freq, D, P, (P - 1) / 2);
}

HeadBuild build_diar_head(ggml_context* ctx, const SortformerWeights& w, const SortformerHParams& hp,
                          ggml_tensor* enc_out) {
    HeadBuild h;
    const int64_t T = enc_out->ne[1];
    // Drops any dimensions past the second, keeping T frames of encoder width.
    ggml_tensor* x = ggml_reshape_2d(ctx, enc_out, enc_out->ne[0], T);
    x = h.proj = named(linear(ctx, w.proj_w, w.proj_b, x), "enc.encoder_proj.out");
    for (const SortformerTfBlock& b : w.tf_blocks) x = tf_block(ctx, b, x, hp.tf_d_model, hp.tf_n_heads, T);
    // With no Transformer blocks this is the projection tensor itself, which keeps its earlier
    // name.
    h.transformer = w.tf_blocks.empty() ? x : named(x, "enc.transformer.out");
    // ReLU on both sides of fc1.
    x = ggml_relu(ctx, linear(ctx, w.fc1_w, w.fc1_b, ggml_relu(ctx, x)));
    // A sigmoid per output value gives each speaker a probability in (0, 1) independent of the
    // others.
    h.probs = ggml_sigmoid(ctx, linear(ctx, w.single_head_w, w.single_head_b, x));
    ggml_set_name(h.probs, "diar.probs.out");
    return h;
}

} // namespace transcribe::sortformer
