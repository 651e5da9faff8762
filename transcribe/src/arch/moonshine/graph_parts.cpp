// Attention, feed-forward and encoder-block pieces shared by every moonshine graph (and the streaming family).
#include <cmath>

#include "arch/moonshine/graphs.h"
#include "blocks/conv.h"
#include "blocks/gelu.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moonshine {
namespace {

// Zero-padding needs plain F32 data; cache views may be F16 and strided.
ggml_tensor* pad_head(ggml_context* ctx, ggml_tensor* t, int extra) {
    // Zero columns leave q·k unchanged. In v they only produce extra output columns, which attend
    // cuts away.
    if (extra <= 0) return t;
    ggml_tensor* f = t->type == GGML_TYPE_F32 ? ggml_cont(ctx, t) : ggml_cast(ctx, t, GGML_TYPE_F32);
    return ggml_pad(ctx, f, extra, 0, 0, 0);
}

} // namespace

// Rounds up to the next multiple, so 36 with a multiple of 8 gives 40. A multiple of 0 or below
// leaves head_dim unchanged.
int padded_head_dim(int head_dim, int multiple) {
    if (multiple <= 0) return head_dim;
    return (head_dim + multiple - 1) / multiple * multiple;
}

int rotary_dims(int head_dim, float factor) {
    const int n = static_cast<int>(std::floor(static_cast<double>(head_dim) * factor));
    return n - (n % 2);
}

ggml_tensor* apply_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const AttnShape& shape) {
    // Returns x unchanged when there is nothing to rotate. Otherwise only the first rope_dims
    // values of each head are rotated, with ext_factor 0 and frequency scale 1.
    if (shape.rope_dims <= 0) return x;
    return ggml_rope_ext(ctx, x, pos, nullptr, shape.rope_dims, 0, 0, shape.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f,
                         1.0f);
}

// This is a [hd, n, H] view of consecutive cache rows of d values, starting at first_row. Heads
// sit side by side inside each row.
ggml_tensor* cache_heads_view(ggml_context* ctx, ggml_tensor* t, int hd, int n, int n_heads, int d,
                              size_t first_row) {
    const size_t es = ggml_element_size(t);
    return ggml_view_3d(ctx, t, hd, n, n_heads, size_t(d) * es, size_t(hd) * es, first_row * size_t(d) * es);
}

// q is [hd, n_q, H, B] and k, v are [hd, n_kv, H, B]. All three may be zero-padded to the padded
// head width. The result is the heads concatenated, [hd*H, n_q, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const AttnShape& shape, bool flash) {
    const int hd = shape.head_dim;
    const int extra = padded_head_dim(hd, shape.pad_multiple) - hd;
    // The scale uses the unpadded head width, so 36 gives 1/6 even when the tensors are padded to
    // 40.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    q = pad_head(ctx, q, extra);
    k = pad_head(ctx, k, extra);
    v = pad_head(ctx, v, extra);
    const int64_t n_q = q->ne[1], n_heads = q->ne[2], n_b = q->ne[3];
    ggml_tensor* out = nullptr; // [P, H, n_q, B]
    if (flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    } else {
        ggml_tensor* kq = ggml_mul_mat(ctx, k, q); // [n_kv, n_q, H, B]
        kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v)); // [n_kv, P, H, B]
        ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);             // [P, n_q, H, B]
        // The permute gives the non-flash result the same [P, H, n_q, B] layout that flash
        // attention returns.
        out = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    }
    // This view keeps only the first hd values of each head, discarding the padding.
    if (extra > 0) out = ggml_view_4d(ctx, out, hd, n_heads, n_q, n_b, out->nb[1], out->nb[2], out->nb[3], 0);
    out = ggml_cont(ctx, out);
    return ggml_reshape_3d(ctx, out, int64_t(hd) * n_heads, n_q, n_b);
}

// Cross-attention over t_enc encoder rows starting at row layer*t_enc. This matches the layout
// that build_cross_kv writes. No mask is applied, so every frame is attended.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const MoonshineKvCache& cache, ggml_tensor* wq,
                              ggml_tensor* wo, const AttnShape& shape, int d, int layer, int t_enc, bool flash) {
    const int hd = shape.head_dim, nh = shape.n_heads;
    const int64_t n = x->ne[1];
    ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wq, x), hd, nh, n);
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)); // [hd, n, H]
    const size_t first = size_t(layer) * size_t(t_enc);
    ggml_tensor* k = cache_heads_view(ctx, cache.cross_k, hd, t_enc, nh, d, first);
    ggml_tensor* v = cache_heads_view(ctx, cache.cross_v, hd, t_enc, nh, d, first);
    ggml_tensor* a = attend(ctx, q, k, v, nullptr, shape, flash);
    return ggml_mul_mat(ctx, wo, ggml_reshape_2d(ctx, a, d, n));
}

// fc1 yields 2*ffn_dim rows per token. The first ffn_dim rows are the value and the next ffn_dim
// rows are the gate, and the output is silu(gate)*value. For example, with ffn_dim=1152, rows 0 to
// 1151 are the value and rows 1152 to 2303 the gate. Both biases are optional.
ggml_tensor* ffn_decoder_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                                ggml_tensor* fc2_w, ggml_tensor* fc2_b, int ffn_dim) {
    ggml_tensor* u = ggml_mul_mat(ctx, fc1_w, x);
    if (fc1_b) u = ggml_add(ctx, u, fc1_b);
    const int64_t n = u->ne[1];
    ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, u, ffn_dim, n, u->nb[1], 0));
    ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, u, ffn_dim, n, u->nb[1], size_t(ffn_dim) * u->nb[0]));
    ggml_tensor* h = ggml_mul(ctx, ggml_silu(ctx, gate), value);
    ggml_tensor* out = ggml_mul_mat(ctx, fc2_w, h);
    if (fc2_b) out = ggml_add(ctx, out, fc2_b);
    return out;
}

ggml_tensor* mark_for_dump(ggml_tensor* t, const char* name) {
    conformer::named(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

// Pre-norm attention and feed-forward with residuals. Rope is applied to q and k only when pos is
// given, and never to v. Unlike the decoder's feed-forward, the fc1 and fc2 biases are used
// unconditionally.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const MoonshineEncBlock& b, const AttnShape& shape,
                           ggml_tensor* pos, ggml_tensor* mask, bool flash) {
    const int64_t T = x->ne[1];
    ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_attn, nullptr);
    auto heads = [&](ggml_tensor* w, bool rope) {
        ggml_tensor* t = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w, h), shape.head_dim, shape.n_heads, T);
        if (rope && pos) t = apply_rope(ctx, t, pos, shape);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); // [hd, T, H]
    };
    ggml_tensor* a = attend(ctx, heads(b.q, true), heads(b.k, true), heads(b.v, false), mask, shape, flash);
    const int64_t width = int64_t(shape.n_heads) * shape.head_dim;
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.out, ggml_reshape_2d(ctx, a, width, T)));
    h = conformer::layer_norm(ctx, x, b.norm_ffn, nullptr);
    h = blocks::gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, b.fc1_w, h), b.fc1_b));
    return ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, b.fc2_w, h), b.fc2_b));
}

// Applies the final norm, marks the result as the output, and builds the graph. final_out is
// assigned even when graph creation fails and nullptr is returned.
ggml_cgraph* finish_encoder_graph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* final_norm, const char* family,
                                  ggml_tensor*& final_out) {
    final_out = mark_for_dump(conformer::layer_norm(ctx, x, final_norm, nullptr), "enc.final");
    ggml_set_output(final_out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s encoder: ggml_new_graph_custom failed", family);
        return nullptr;
    }
    ggml_build_forward_expand(graph, final_out);
    return graph;
}

} // namespace transcribe::moonshine
