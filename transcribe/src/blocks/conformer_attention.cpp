/*
 * Builds the ggml graph for relative-position multi-head attention, where queries get two added
 * biases: keys are scored against q + u, and the projected position table against q + v, shifted
 * so each query-key pair reads its own distance. rel_pos_mhsa_heads chooses the path. When chunk >
 * 0 it uses windowed chunks. Otherwise it tries fused custom nodes for the position term when
 * params.conv.fused allows, then an explicit full score tensor, and last a per-head mask for plain
 * flash attention. Each path ends in ggml's flash attention, blocks::flash_attention or
 * softmax_attention, and a null result means the geometry was rejected.
 */
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/attention_cpu.h"
#include "blocks/conformer.h"
#include "blocks/conformer_kernels.h"
#include "blocks/graph_ops.h"

namespace transcribe::conformer {
namespace {

using blocks::linear;
using blocks::perm_cont;

// Pairs every score with its distance: out(key j, query i) = bd[rows_q - 1 - i + j, i], j < n_keys.
ggml_tensor* shift_by_view(ggml_context* ctx, ggml_tensor* bd, int64_t n_keys) {
    // Needs bd packed in dim 1 (nb[1] = n_pos * es): a row stride of n_pos - 1 elements moves one
    // column left per query. Example: n_q = 3, n_keys = 2 gives query 0 positions 2..3 and query 2
    // positions 0..1.
    const int64_t n_pos = bd->ne[0], n_q = bd->ne[1];
    const size_t es = ggml_element_size(bd);
    ggml_tensor* v = ggml_view_4d(ctx, bd, n_keys, n_q, bd->ne[2], bd->ne[3], static_cast<size_t>(n_pos - 1) * es,
                                  bd->nb[2], bd->nb[3], static_cast<size_t>(n_q - 1) * es);
    // Copies the overlapping, sheared view into a tensor of its own shape [n_keys, n_q, ne2, ne3].
    return ggml_cont(ctx, v);
}

// A [n, ne1, ne2, ne3] block of -inf to put in front of or behind the position term.
ggml_tensor* neg_inf_like(ggml_context* ctx, ggml_tensor* t, int64_t n) {
    ggml_tensor* z = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, t->ne[1], t->ne[2], t->ne[3]);
    return ggml_fill(ctx, z, -std::numeric_limits<float>::infinity());
}

// Position window: the embedding covers distances +left .. -right; -inf columns stand for
// every distance outside it so the shifted view masks them.
ggml_tensor* apply_position_window(ggml_context* ctx, ggml_tensor* bd, int64_t t_q, int left, int right) {
    // After padding or trimming, the left + right + 1 column table has t_q - 1 columns on each
    // side of distance 0, the 2*t_q - 1 that shift_by_view expects. Example: t_q = 5, left = 2,
    // right = 1 gives 4 columns, front = 2, back = 3, 9 in all.
    const int64_t front = t_q - left - 1;
    if (front > 0) {
        bd = ggml_concat(ctx, neg_inf_like(ctx, bd, front), bd, 0);
    } else if (front < 0) {
        // A window wider than the sequence drops its -front leading columns, distances beyond t_q
        // - 1.
        bd = ggml_view_4d(ctx, bd, bd->ne[0] + front, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                          static_cast<size_t>(-front) * bd->nb[0]);
    }
    const int64_t back = t_q - right - 1;
    if (back > 0) {
        bd = ggml_concat(ctx, bd, neg_inf_like(ctx, bd, back), 0);
    } else if (back < 0) {
        // Likewise the last -back columns are cut from the far end, keeping offset 0.
        bd = ggml_view_4d(ctx, bd, bd->ne[0] + back, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                          0);
    }
    return ggml_cont(ctx, bd);
}

// kFlashKvF32 and kFlashKvF16 force the K/V type; any other setting gives F32 only when the key
// projection weight exists and is F32.
ggml_type flash_kv_type(const BlockView& view, const BlockParams& params) {
    switch (params.flash_kv_type) {
    case kFlashKvF32:
        return GGML_TYPE_F32;
    case kFlashKvF16:
        return GGML_TYPE_F16;
    default:
        return view.linear_k_w && view.linear_k_w->type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    }
}

ggml_tensor* to_type(ggml_context* ctx, ggml_tensor* t, ggml_type type) {
    return t->type == type ? t : ggml_cast(ctx, t, type);
}

// [hd, heads, T, B] -> [hd, T, heads, B].
ggml_tensor* heads_outer(ggml_context* ctx, ggml_tensor* t) { return perm_cont(ctx, t, 0, 2, 1, 3); }

// Non-flash attention: softmax(scale * (K.q_u + bd)) then V^T.p -> [hd, heads, T_q, B'].
ggml_tensor* softmax_attention(ggml_context* ctx, const BlockView& view, ggml_tensor* q_u, ggml_tensor* k,
                               ggml_tensor* v, ggml_tensor* bd, float scale) {
    // soft_max_ext multiplies the whole sum, position term and mask included, by scale, so callers
    // pass bd unscaled.
    ggml_tensor* scores = ggml_add(ctx, blocks::product_beside(ctx, view.linear_out_w, k, q_u), bd);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // V is transposed so the product pairs each probability row with V's key axis; the last
    // permute swaps heads and time back.
    ggml_tensor* vt = perm_cont(ctx, v, 1, 0, 2, 3);
    return perm_cont(ctx, blocks::product_beside(ctx, view.linear_out_w, vt, probs), 0, 2, 1, 3);
}

ggml_tensor* windowed(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pos,
                      const BlockView& view, const BlockParams& params, bool square, int64_t t, int64_t batch,
                      int64_t p) {
    const int64_t d = params.d_model, nh = params.n_head, hd = d / nh;
    const int64_t c = params.chunk, w = params.window;
    // n is ceil(t / c); with no window it stays 0 and the geometry check below fails.
    const int64_t n = w > 0 ? (t + c - 1) / c : 0;
    ggml_tensor* mask = params.att_mask;
    // The table must span c + w - 1 distances, exactly what shift_by_view reads for c queries and
    // w keys, and the mask must be [w, c, ., n*batch].
    if (!square || params.pos_proj || w <= 0 || n <= 0 || params.chunk_pad < 0 || p != c + w - 1 || !mask ||
        mask->ne[0] != w || mask->ne[1] != c || mask->ne[3] != n * batch) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                     "pos=%lld)\n",
                     static_cast<long long>(t), static_cast<long long>(batch), static_cast<long long>(c),
                     static_cast<long long>(w), static_cast<long long>(n), static_cast<long long>(p));
        return nullptr;
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // tail pads the last chunk, e.g. t = 10, c = 4 gives n = 3 and tail = 2.
    const int tail = static_cast<int>(n * c - t);

    // Padded time runs chunk by chunk within each batch entry, so reshaping to [hd, nh, c,
    // n*batch] makes each chunk its own batch entry, index b*n + chunk.
    auto chunk_queries = [&](ggml_tensor* bias) {
        ggml_tensor* qb = ggml_add(ctx, ggml_reshape_4d(ctx, q, hd, nh, t, batch), bias);
        qb = ggml_pad_ext(ctx, qb, 0, 0, 0, 0, 0, tail, 0, 0);
        return heads_outer(ctx, ggml_reshape_4d(ctx, qb, hd, nh, c, n * batch));
    };
    ggml_tensor* q_u = chunk_queries(view.pos_bias_u);
    ggml_tensor* q_v = chunk_queries(view.pos_bias_v);

    const ggml_type kv_type = params.flash ? flash_kv_type(view, params) : GGML_TYPE_F32;
    ggml_tensor* shape = ggml_new_tensor_2d(ctx, kv_type, w, hd); // im2col reads only its shape
    // Each chunk's keys come from 1-D im2col over time with kernel width w, stride c and padding
    // chunk_pad, hd acting as input channels and heads times batch as the batch.
    auto windows = [&](ggml_tensor* src) -> ggml_tensor* {
        ggml_tensor* s = ggml_pad_ext(ctx, ggml_reshape_4d(ctx, src, hd, nh, t, batch), 0, 0, 0, 0, 0, tail, 0, 0);
        s = perm_cont(ctx, s, 1, 2, 0, 3); // [N*C, hd, nh, B]
        s = ggml_reshape_3d(ctx, s, n * c, hd, nh * batch);
        ggml_tensor* cols =
            ggml_im2col(ctx, shape, s, static_cast<int>(c), 0, params.chunk_pad, 0, 1, 0, false, kv_type);
        // im2col yields (n*c + 2*chunk_pad - w)/c + 1 windows; fewer than n cannot cover every
        // chunk.
        if (cols->ne[1] < n) return nullptr;
        // [hd*W, OL, nh*B] -> first N windows as [W, hd, N, nh*B] -> [hd, W, nh, N*B].
        ggml_tensor* first = ggml_view_4d(ctx, cols, w, hd, n, nh * batch, static_cast<size_t>(w) * cols->nb[0],
                                          cols->nb[1], cols->nb[2], 0);
        // The permutes and reshapes regroup the windows into [hd, w, nh, n*batch], the same
        // chunk-as-batch order as q_u.
        ggml_tensor* r = perm_cont(ctx, first, 1, 0, 2, 3);
        r = ggml_reshape_4d(ctx, r, hd * w, n, nh, batch);
        r = perm_cont(ctx, r, 0, 2, 1, 3);
        return ggml_reshape_4d(ctx, r, hd, w, nh, n * batch);
    };
    ggml_tensor* k_win = windows(k);
    ggml_tensor* v_win = windows(v);
    if (!k_win || !v_win) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
        return nullptr;
    }

    // With p = c + w - 1, query i of a chunk reads positions c - 1 - i .. c + w - 2 - i, always
    // inside the table.
    ggml_tensor* bd = shift_by_view(ctx, blocks::product_beside(ctx, view.linear_out_w, pos, q_v), w); // [W, C, nh, N*B]
    ggml_tensor* out;
    if (params.flash) {
        // ggml_flash_attn_ext scales only the query-key product, so the mask carries the scale
        // itself and is cast to F16.
        ggml_tensor* m = ggml_cast(ctx, ggml_scale(ctx, ggml_add(ctx, bd, mask), scale), GGML_TYPE_F16);
        out = ggml_flash_attn_ext(ctx, q_u, k_win, v_win, m, scale, 0.0f, 0.0f);
    } else {
        out = softmax_attention(ctx, view, q_u, k_win, v_win, ggml_add(ctx, bd, mask), scale);
    }
    out = ggml_reshape_3d(ctx, out, d, n * c, batch);
    // Drops the tail rows of padded queries.
    return ggml_cont(ctx, ggml_view_3d(ctx, out, d, t, batch, out->nb[1], out->nb[2], 0));
}

} // namespace

// Padding one zero before each row and rereading the buffer as [Bq, A + 1] without its first row
// makes row i start Bq - i elements into its padded row. So, while inside that row, out(k, i) =
// t(Bq - 1 - i + k, i), the pairing shift_by_view makes; later entries run into the next row.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* t) {
    const int64_t a = t->ne[0], bq = t->ne[1];
    ggml_tensor* padded = ggml_pad_ext(ctx, t, 1, 0, 0, 0, 0, 0, 0, 0); // [A+1, Bq, ...]
    ggml_tensor* r = ggml_reshape_4d(ctx, padded, bq, a + 1, t->ne[2], t->ne[3]);
    r = ggml_view_4d(ctx, r, bq, a, r->ne[2], r->ne[3], r->nb[1], r->nb[2], r->nb[3], r->nb[1]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, r), a, bq, t->ne[2], t->ne[3]);
}

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                          const BlockParams& params, ggml_tensor* q_src, ggml_tensor* k, ggml_tensor* v) {
    ggml_tensor* heads = rel_pos_mhsa_heads(ctx, x, pos_emb, view, params, q_src, k, v);
    // A null from the heads step (rejected geometry) passes through without the output projection.
    return heads ? linear(ctx, view.linear_out_w, view.linear_out_b, heads) : nullptr;
}

ggml_tensor* rel_pos_mhsa_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                                const BlockParams& params, ggml_tensor* q_src, ggml_tensor* k, ggml_tensor* v) {
    const int64_t d = params.d_model, nh = params.n_head, hd = d / nh;
    const int64_t batch = x->ne[2];
    int64_t t_kv, t_q;
    bool square;
    // Given k and v, queries always come from x, even if q_src is set, and the shape counts as
    // rectangular. Otherwise k and v are projected from x, and the shape is square only when the
    // queries come from x too.
    if (k && v) {
        q_src = x;
        t_kv = k->ne[1];
        t_q = x->ne[1];
        square = false;
    } else {
        t_kv = x->ne[1];
        if (!q_src || q_src == x) q_src = x;
        t_q = q_src->ne[1];
        square = q_src == x;
    }
    // A precomputed pos_proj replaces the projected pos_emb and sets the table length; rectangular
    // attention needs one row for each of the T_q + T_kv - 1 query-key distances.
    const int64_t p = params.pos_proj ? params.pos_proj->ne[1] : pos_emb->ne[1];
    if (!square && p != t_q + t_kv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     static_cast<long long>(p), static_cast<long long>(t_q + t_kv - 1));
        return nullptr;
    }

    ggml_tensor* q = linear(ctx, view.linear_q_w, view.linear_q_b, q_src);
    if (!(k && v)) {
        k = linear(ctx, view.linear_k_w, view.linear_k_b, x);
        v = linear(ctx, view.linear_v_w, view.linear_v_b, x);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

    // Chunked attention goes through windowed only, which rejects pos_proj and non-square input.
    if (params.chunk > 0) {
        ggml_tensor* pos =
            params.pos_proj
                ? params.pos_proj
                : heads_outer(ctx, ggml_reshape_4d(ctx, blocks::product(ctx, view.linear_pos_w, pos_emb), hd, nh, p, 1));
        return windowed(ctx, q, k, v, pos, view, params, square, t_q, batch, p);
    }

    // Full form.
    ggml_tensor* pos_heads = params.pos_proj
                                 ? params.pos_proj
                                 : ggml_permute(ctx,
                                                ggml_reshape_4d(ctx, blocks::product(ctx, view.linear_pos_w, pos_emb), hd,
                                                                nh, p, 1),
                                                0, 2, 1, 3); // [hd, P, nh, 1]
    // The permuted projection is copied here for ops that need plain strides;
    // fused_position_scores reads pos_heads with its own strides.
    ggml_tensor* pos = ggml_is_contiguous(pos_heads) ? pos_heads : ggml_cont(ctx, pos_heads);
    ggml_tensor* q4 = ggml_reshape_4d(ctx, q, hd, nh, t_q, batch);
    ggml_tensor* q_u = heads_outer(ctx, ggml_add(ctx, q4, view.pos_bias_u)); // [hd, T_q, nh, B]
    ggml_tensor* q_v = heads_outer(ctx, ggml_add(ctx, q4, view.pos_bias_v));
    ggml_tensor* k4 = heads_outer(ctx, ggml_reshape_4d(ctx, k, hd, nh, t_kv, batch)); // [hd, T_kv, nh, B]
    ggml_tensor* v4 = heads_outer(ctx, ggml_reshape_4d(ctx, v, hd, nh, t_kv, batch));

    // window needs att_left and att_right both set and att_style other than 1, while att_style 1
    // adds att_mask instead. explicit_term is false only for flash with no mask, window or bias,
    // the case the per-head loop builds.
    const bool flash = params.flash && square;
    const bool window = params.att_style != 1 && params.att_left >= 0 && params.att_right >= 0;
    const bool explicit_term = !flash || params.att_style == 1 || window || params.att_bias;
    ggml_tensor* out = nullptr;
    // Any null from the fused attempts leaves out null and falls through to the paths below.
    if (params.conv.fused && (square || !window)) {
        // The blocked attention node reads the heads where the projections left them and takes
        // the position term in single precision: no head-major copies, no half-precision casts.
        ggml_tensor* qu_heads = ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_u), 0, 2, 1, 3);
        ggml_tensor* qv_heads = ggml_permute(ctx, ggml_add(ctx, q4, view.pos_bias_v), 0, 2, 1, 3);
        ggml_tensor* k_heads = ggml_permute(ctx, ggml_reshape_4d(ctx, k, hd, nh, t_kv, batch), 0, 2, 1, 3);
        ggml_tensor* v_heads = ggml_permute(ctx, ggml_reshape_4d(ctx, v, hd, nh, t_kv, batch), 0, 2, 1, 3);
        // blocked is asked before a position term exists; flash_attention_blocked is asked again
        // with the term below.
        const bool blocked = flash && blocks::flash_attention_blocked(qu_heads, k_heads, v_heads, nullptr);
        // Shift, window, masks and scale in one pass over the position scores.
        PositionTerm term;
        term.n_keys = t_kv;
        // Key j of query i reads table row offset + j - i. t_q - 1 pairs a full 2*T - 1 table as
        // shift_by_view does, and att_left puts distance 0 of a window table in place. Rows
        // outside the table become -inf, doing apply_position_window's work.
        term.offset = window ? params.att_left : t_q - 1;
        term.mask = params.att_style == 1 ? params.att_mask : nullptr;
        term.bias = params.att_bias;
        // Flash folds the scale into the term since it scales only the query-key product; F16 is
        // for ggml_flash_attn_ext's mask.
        term.scale = flash ? scale : 1.0f;
        term.type = flash && !blocked ? GGML_TYPE_F16 : GGML_TYPE_F32;
        // The packed product over the whole table beats computing only the scores each query
        // reads (about a third more multiply-adds at three times the rate); ggml's product does not.
        ggml_tensor* bd = nullptr;
        if (blocks::packed_product_applies(pos_heads, qv_heads))
            bd = fused_position_term(ctx, blocks::product_beside(ctx, view.linear_out_w, pos_heads, qv_heads), term);
        // Each fused builder returns null when its inputs fail its checks, so the next is tried;
        // the last uses the contiguous pos and head-major q_v.
        if (!bd) bd = fused_position_scores(ctx, pos_heads, qv_heads, term);
        if (!bd) bd = fused_position_term(ctx, blocks::product_beside(ctx, view.linear_out_w, pos, q_v), term);
        // If the blocked node refuses the term, or no term was built, out stays null.
        if (bd && blocked && blocks::flash_attention_blocked(qu_heads, k_heads, v_heads, bd)) {
            out = blocks::flash_attention(ctx, qu_heads, k_heads, v_heads, bd, scale);
        } else if (bd && !blocked) {
            if (flash) {
                const ggml_type kv = flash_kv_type(view, params);
                out = ggml_flash_attn_ext(ctx, q_u, to_type(ctx, k4, kv), to_type(ctx, v4, kv), bd, scale, 0.0f, 0.0f);
            } else {
                out = softmax_attention(ctx, view, q_u, k4, v4, bd, scale);
            }
        }
    }
    // Builds the whole [P, T_q, nh, B] score tensor, then window, shift, mask and bias as separate
    // ops.
    if (!out && explicit_term) {
        ggml_tensor* bd = blocks::product_beside(ctx, view.linear_out_w, pos, q_v); // [P, T_q, nh, B]
        if (window) bd = apply_position_window(ctx, bd, t_q, params.att_left, params.att_right);
        bd = shift_by_view(ctx, bd, t_kv);
        if (params.att_style == 1 && params.att_mask) bd = ggml_add(ctx, bd, params.att_mask);
        if (params.att_bias) bd = ggml_add(ctx, bd, params.att_bias);
        if (flash) {
            const ggml_type kv = flash_kv_type(view, params);
            // Scaled before the F16 cast so flash attention sees the same logits softmax_attention
            // would.
            ggml_tensor* m = ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
            out = ggml_flash_attn_ext(ctx, q_u, to_type(ctx, k4, kv), to_type(ctx, v4, kv), m, scale, 0.0f, 0.0f);
        } else {
            out = softmax_attention(ctx, view, q_u, k4, v4, bd, scale);
        }
    } else if (!out) {
        // One head at a time keeps the [P, T, nh, B] intermediate out of the graph.
        ggml_tensor* m = nullptr;
        // Each head's [t_kv, t_q, 1, B] term is concatenated along dim 2 into the [t_kv, t_q, nh,
        // B] mask.
        for (int64_t h = 0; h < nh; ++h) {
            ggml_tensor* pos_h =
                ggml_view_4d(ctx, pos, hd, p, 1, 1, pos->nb[1], pos->nb[2], pos->nb[3], h * pos->nb[2]);
            ggml_tensor* qv_h =
                ggml_view_4d(ctx, q_v, hd, t_q, 1, batch, q_v->nb[1], q_v->nb[2], q_v->nb[3], h * q_v->nb[2]);
            ggml_tensor* bd_h = shift_by_view(ctx, blocks::product_beside(ctx, view.linear_out_w, pos_h, qv_h), t_kv);
            bd_h = ggml_cast(ctx, ggml_scale(ctx, bd_h, scale), GGML_TYPE_F16);
            m = m ? ggml_concat(ctx, m, bd_h, 2) : bd_h;
        }
        const ggml_type kv = flash_kv_type(view, params);
        out = ggml_flash_attn_ext(ctx, q_u, to_type(ctx, k4, kv), to_type(ctx, v4, kv), m, scale, 0.0f, 0.0f);
    }
    // Attention output is [hd, nh, T_q, B], so the reshape joins each time step's heads into d
    // values.
    if (!ggml_is_contiguous(out)) out = ggml_cont(ctx, out);
    return ggml_reshape_3d(ctx, out, d, t_q, batch);
}

} // namespace transcribe::conformer
