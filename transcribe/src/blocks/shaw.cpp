/*
 * Builds the ggml graph for block-local self-attention. It normalizes x, pads the time axis with
 * zero_pad up to N*C frames, projects the queries and a fused key/value tensor, and reshapes each
 * C-frame block of each utterance into its own batch entry. Scores sum a content term (q against
 * k) and a position term (q against the rel_pos_emb rows chosen by pos_rows, realigned by
 * rel_shift), then are scaled and masked before the softmax. The output drops the padded frames
 * and goes through the output projection.
 */
#include "blocks/shaw.h"

#include <cmath>

#include "blocks/conformer.h"
#include "blocks/graph_ops.h"
#include "debug/log.h"

namespace transcribe::granite_conformer {

using blocks::perm_cont;

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const ShawAttnWeights& w, int n_head, int head_dim, int block, int n_blocks, int t,
                             float norm_eps, ggml_tensor* pos_rows) {
    const int64_t d = static_cast<int64_t>(n_head) * head_dim, c = block, n = n_blocks, batch = x->ne[2];
    // t_pad is N*C; e.g. C=4 and N=3 give 12 frames, so T=10 takes 2 zero frames from zero_pad.
    const int64_t t_pad = n * c;

    ggml_tensor* h = ggml_mul(ctx, ggml_norm(ctx, x, norm_eps), w.norm_w);
    if (w.norm_b) h = ggml_add(ctx, h, w.norm_b);
    if (t_pad > t) {
        if (!zero_pad) {
            log_msg(3, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        h = ggml_concat(ctx, h, zero_pad, 1);
    }

    // Every block of every utterance becomes its own attention problem: [hd, C, nh, N*B].
    auto blocks = [&](ggml_tensor* s) {
        return perm_cont(ctx, ggml_reshape_4d(ctx, s, head_dim, n_head, c, n * batch), 0, 2, 1, 3);
    };
    ggml_tensor* kv = ggml_mul_mat(ctx, w.kv_w, h);
    ggml_tensor* q = blocks(ggml_mul_mat(ctx, w.q_w, h));
    // kv holds keys in its first D rows and values in the next D, so the value view starts D
    // elements into each column.
    ggml_tensor* k = blocks(ggml_cont(ctx, ggml_view_3d(ctx, kv, d, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0)));
    ggml_tensor* v =
        blocks(ggml_cont(ctx, ggml_view_3d(ctx, kv, d, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], d * kv->nb[0])));

    ggml_tensor* content = ggml_mul_mat(ctx, k, q);                // [C keys, C queries, nh, N*B]
    ggml_tensor* rw = ggml_get_rows(ctx, w.rel_pos_emb, pos_rows); // [hd, 2C-1]
    ggml_tensor* shifted = conformer::rel_shift(ctx, ggml_mul_mat(ctx, rw, q));
    // Keeps the first C entries of the first two dimensions of the shifted product, giving one
    // position term per key/query pair.
    ggml_tensor* position = ggml_view_4d(ctx, shifted, c, c, shifted->ne[2], shifted->ne[3], shifted->nb[1],
                                         shifted->nb[2], shifted->nb[3], 0);

    ggml_tensor* scores =
        ggml_scale(ctx, ggml_add(ctx, content, position), 1.0f / std::sqrt(static_cast<float>(head_dim)));
    scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, mask, c, c, 1, n * batch));
    ggml_tensor* probs = ggml_soft_max(ctx, scores);

    ggml_tensor* out = ggml_mul_mat(ctx, perm_cont(ctx, v, 1, 0, 2, 3), probs); // [hd, C, nh, N*B]
    out = ggml_reshape_3d(ctx, perm_cont(ctx, out, 0, 2, 1, 3), d, t_pad, batch);
    // Padded frames come last, so a view over the first t frames drops them before the output
    // projection.
    if (t_pad > t) out = ggml_cont(ctx, ggml_view_3d(ctx, out, d, t, batch, out->nb[1], out->nb[2], 0));
    out = ggml_mul_mat(ctx, w.attn_out_w, out);
    return w.attn_out_b ? ggml_add(ctx, out, w.attn_out_b) : out;
}

} // namespace transcribe::granite_conformer
