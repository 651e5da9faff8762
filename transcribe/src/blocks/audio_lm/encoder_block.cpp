/*
 * Builds and binds the audio encoder's Transformer block. bind_enc_blocks fills one EncBlock per
 * layer by name and shape, stopping at the first binder failure. build_enc_block applies layer
 * norm, multi-head attention with a residual, then layer norm and a GELU feed-forward with a
 * second residual. Attention runs either through the flash path or through an explicit softmax
 * over the scores.
 */
#include "blocks/audio_lm/encoder_block.h"

#include <cmath>

#include "blocks/attention_cpu.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/graph_ops.h"

namespace transcribe::audio_lm {

using blocks::linear;
using blocks::perm_cont;
using conformer::layer_norm;

ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncBlock& b,
                             int d_model, int n_heads, bool use_flash) {
    // hd is integer division, so d_model must be a multiple of n_heads. For example, 1280/20 gives
    // 64.
    const int64_t hd = d_model / n_heads, T = x->ne[1], B = x->ne[2];
    ggml_tensor* a = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
        // The projection is reshaped to [hd, h, T, B] and permuted to [hd, T, h, B], so each head
        // becomes its own batch of T vectors.
        return perm_cont(ctx, ggml_reshape_4d(ctx, linear(ctx, w, bias, a), hd, n_heads, T, B), 0, 2, 1, 3);
    };
    ggml_tensor* q = heads(b.q_w, b.q_b);
    ggml_tensor* k = heads(b.k_w, b.k_b);
    ggml_tensor* v = heads(b.v_w, b.v_b);
    // For hd=64 the scale is 0.125.
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* attn = nullptr;
    if (use_flash) {
        attn = blocks::flash_attention(ctx, q, k, v, mask, scale); // [hd, h, T, B]
    } else {
        // mul_mat(k, q) gives scores [T_k, T_q, h, B]; the softmax applies the scale and mask
        // before normalising over T_k.
        ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);
        // v is transposed to [T, hd, h, B] so the product with the probabilities yields [hd, T, h,
        // B].
        attn = ggml_mul_mat(ctx, perm_cont(ctx, v, 1, 0, 2, 3), probs); // [hd, T, h, B]
        // The permute to [hd, h, T, B] puts the heads next to hd, so the reshape below joins them
        // into d_model per token.
        attn = perm_cont(ctx, attn, 0, 2, 1, 3);
    }
    attn = ggml_reshape_3d(ctx, attn, d_model, T, B);
    x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, attn));
    ggml_tensor* f = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    f = linear(ctx, b.fc2_w, b.fc2_b, blocks::gelu_erf(ctx, linear(ctx, b.fc1_w, b.fc1_b, f)));
    return ggml_add(ctx, x, f);
}

bool bind_enc_blocks(TensorBinder& b, int n_layers, int64_t d_model, int64_t ffn_dim, bool key_bias,
                     std::vector<EncBlock>& blocks) {
    const int64_t D = d_model, F = ffn_dim;
    blocks.assign(size_t(n_layers), {});
    for (int i = 0; i < n_layers && b.ok(); ++i) {
        EncBlock& e = blocks[size_t(i)];
        auto n = [&](const char* rest) { return block_tensor("enc", i, rest); };
        e.norm_attn_w = b.f32(n("norm_attn.weight"), {D});
        e.norm_attn_b = b.f32(n("norm_attn.bias"), {D});
        e.q_w = b.mat(n("attn.q.weight"), {D, D});
        e.q_b = b.f32(n("attn.q.bias"), {D});
        e.k_w = b.mat(n("attn.k.weight"), {D, D});
        // Without key_bias, k_b stays null, and the key projection uses the weight alone.
        if (key_bias) e.k_b = b.f32(n("attn.k.bias"), {D});
        e.v_w = b.mat(n("attn.v.weight"), {D, D});
        e.v_b = b.f32(n("attn.v.bias"), {D});
        e.out_w = b.mat(n("attn.out.weight"), {D, D});
        e.out_b = b.f32(n("attn.out.bias"), {D});
        e.norm_ffn_w = b.f32(n("norm_ffn.weight"), {D});
        e.norm_ffn_b = b.f32(n("norm_ffn.bias"), {D});
        e.fc1_w = b.mat(n("ffn.fc1.weight"), {D, F});
        e.fc1_b = b.f32(n("ffn.fc1.bias"), {F});
        e.fc2_w = b.mat(n("ffn.fc2.weight"), {F, D});
        e.fc2_b = b.f32(n("ffn.fc2.bias"), {D});
    }
    return b.ok();
}

} // namespace transcribe::audio_lm
