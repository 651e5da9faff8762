// Attention, projections and the feed-forward shared by every whisper graph.
#include <cmath>

#include "arch/whisper/graphs.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "blocks/row_ops.h"
#include "blocks/matmul.h"

namespace transcribe::whisper::graph_parts {

// Both paths end as [hd, heads, n_q] and reshape to [d, n_q]. Flash gets that layout straight from
// ggml_flash_attn_ext. The plain path scores K against Q per head, applies the scale and mask in
// the softmax, then weights V.
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale, bool flash) {
    const int64_t hd = q->ne[0], n_q = q->ne[1], heads = q->ne[2];
    ggml_tensor* o;
    if (flash) {
        o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f); // [hd, heads, n_q]
    } else {
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q); // [n_kv, n_q, heads]
        ggml_tensor* p = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        // V is transposed to [n_kv, hd, heads] so the product sums over the key rows. The final
        // permute is copied so the reshape sees contiguous data.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [n_kv, hd, heads]
        o = ggml_mul_mat(ctx, vt, p);                                       // [hd, n_q, heads]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));               // [hd, heads, n_q]
    }
    return ggml_reshape_2d(ctx, o, hd * heads, n_q);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = blocks::product(ctx, w, x);
    // A null bias skips the add.
    return b ? ggml_add(ctx, y, b) : y;
}

// Pre-norm feed-forward: the fc1 bias is applied together with the erf GELU, and the fc2 bias
// together with the residual add.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
    ggml_tensor* h = blocks::layer_norm_affine(ctx, x, norm_w, norm_b, k_norm_eps);
    h = blocks::bias_gelu_erf(ctx, linear(ctx, fc1_w, nullptr, h), fc1_b);
    return blocks::add_bias_residual(ctx, x, linear(ctx, fc2_w, nullptr, h), fc2_b);
}

ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int hd, int H, int n) {
    // Returns a permuted view, not a copy; callers that need contiguous heads call ggml_cont.
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, n), 0, 2, 1, 3);
}

ggml_tensor* final_norm(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x) {
    return conformer::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
}

// Queries the layer's plane of the cross cache. Its g rows per layer follow the same padding rule
// as the cross K/V writer, and rows past T_enc depend on mask to be hidden.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const WhisperKvCache& cache, ggml_tensor* mask,
                              const WhisperDecBlock& b, int H, int d, int layer, int T_enc, bool flash) {
    const int hd = d / H;
    const int64_t g = cache.n_cross_pad > 0 ? cache.n_cross_pad : T_enc;
    const int64_t n_q = x->ne[1];
    ggml_tensor* q = heads_first(ctx, linear(ctx, b.cross_q_w, b.cross_q_b, x), hd, H, int(n_q));
    const size_t es_k = ggml_element_size(cache.cross_k), es_v = ggml_element_size(cache.cross_v);
    const size_t start = size_t(layer) * size_t(d) * size_t(g);
    ggml_tensor* k = ggml_view_3d(ctx, cache.cross_k, hd, g, H, es_k * d, es_k * hd, start * es_k);
    ggml_tensor* v = ggml_view_3d(ctx, cache.cross_v, hd, g, H, es_v * d, es_v * hd, start * es_v);
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* o = attention_core(ctx, q, k, v, mask, scale, flash);
    return linear(ctx, b.cross_out_w, b.cross_out_b, o);
}

} // namespace transcribe::whisper::graph_parts
