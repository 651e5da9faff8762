#include "blocks/attention.h"

#include <cmath>

#include "blocks/attention_cpu.h"
#include "blocks/graph_ops.h"

namespace transcribe::blocks {

ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                  const AttentionShape& shape) {
    const int64_t tq = q->ne[2], batch = q->ne[3];
    ggml_tensor* out;
    if (shape.flash && mask == nullptr) {
        // Flash attention reads each head's rows where they lie ([hd, Tq, nh, B] views); copies
        // of Q, K and V would cost it a third of its time on long sequences.
        auto heads_view = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };
        out = flash_attention(ctx, heads_view(q), heads_view(k), heads_view(v), nullptr, shape.scale);
    } else {
        q = perm_cont(ctx, q, 0, 2, 1, 3); // [hd, Tq, nh, B]
        k = perm_cont(ctx, k, 0, 2, 1, 3);
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q); // [Tk, Tq, nh, B]
        if (mask) scores = ggml_add(ctx, scores, mask);
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, shape.scale, 0.0f);
        out = perm_cont(ctx, ggml_mul_mat(ctx, perm_cont(ctx, v, 1, 2, 0, 3), probs), 0, 2, 1, 3);
    }
    return ggml_reshape_3d(ctx, out, static_cast<int64_t>(shape.head_dim) * shape.n_head, tq, batch);
}

ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads) {
    const int64_t width = q->ne[0], hd = width / n_heads;
    auto heads = [&](ggml_tensor* t) { return ggml_reshape_4d(ctx, ggml_cont(ctx, t), hd, n_heads, t->ne[1], t->ne[2]); };
    const AttentionShape shape{int32_t(hd), n_heads, 1.0f / std::sqrt(float(hd)), false};
    return multi_head_attention(ctx, heads(q), heads(k), heads(v), nullptr, shape);
}

} // namespace transcribe::blocks
