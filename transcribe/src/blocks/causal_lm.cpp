/*
 * Builds the ggml nodes of one decoder block in its prefill, step, batched and bidirectional
 * forms, which share four stages. project normalises the input and forms rotated queries and keys.
 * The new K and V rows go into the cache layer, by a contiguous copy for prefill and by
 * ggml_set_rows at given rows otherwise. attend runs grouped-query attention over a view of the
 * written cache, and finish adds the output projection and feed-forward with their residuals. The
 * cache is laid out layer outermost, then slot, then position, each row holding head_dim *
 * n_head_kv values, and attention reads it through the tensors the writes return, so each read
 * depends on its write.
 */
#include "blocks/causal_lm.h"

#include <cmath>

#include "blocks/graph_ops.h"
#include "debug/log.h"

namespace transcribe::causal_lm {
namespace {

using blocks::perm_cont;
// Every product with an F16 weight accumulates in F32.
constexpr auto mm = blocks::mul_mat_acc;

// Queries and keys leave project already rotated; values are left as projected.
struct Projected {
    ggml_tensor* q; // [hd, n_head, tokens]
    ggml_tensor* k; // [hd, n_head_kv, tokens]
    ggml_tensor* v;
};

// Norm, projections, per-head norms and rotary positions for `tokens` tokens (all slots).
Projected project(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& p, int64_t tokens,
                  ggml_tensor* positions) {
    // RMS norm over each token's n_embd values, then the learned per-channel gain.
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), view.attn_norm);
    ggml_tensor* q = ggml_reshape_3d(ctx, mm(ctx, view.wq, h), p.head_dim, p.n_head, tokens);
    ggml_tensor* k = ggml_reshape_3d(ctx, mm(ctx, view.wk, h), p.head_dim, p.n_head_kv, tokens);
    ggml_tensor* v = ggml_reshape_3d(ctx, mm(ctx, view.wv, h), p.head_dim, p.n_head_kv, tokens);
    // The per-head norms act on the [head_dim, heads, tokens] shape, so each head's vector is
    // normalised on its own before rotation.
    if (view.q_norm) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, p.rms_eps), view.q_norm);
    if (view.k_norm) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, p.rms_eps), view.k_norm);
    auto rope = [&](ggml_tensor* t) {
        // NeoX rotation over the full head_dim at each token's position; frequency scale 1 and
        // extrapolation factor 0 give the plain angles from rope_theta, so the two beta values
        // have no effect.
        return ggml_rope_ext(ctx, t, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta,
                             1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    };
    // Values carry no position and are not rotated.
    return {rope(q), rope(k), v};
}

// Bytes of one cache row, one position's keys (or values) for every KV head, sized by the key
// tensor's type and used for the K and V views alike.
size_t row_bytes(const KvCache& cache, const BlockParams& p) {
    return ggml_row_size(cache.k->type, static_cast<int64_t>(p.head_dim) * p.n_head_kv);
}

// The first n_kv rows of a written cache region, as [hd, n_kv, n_head_kv(, slots)].
ggml_tensor* kv_view(ggml_context* ctx, ggml_tensor* region, const KvCache& cache, const BlockParams& p, int64_t n_kv,
                     int64_t slots) {
    const size_t row = row_bytes(cache, p);
    const size_t es = ggml_element_size(region);
    // Positions step one row, heads step head_dim elements within a row, slots step a whole
    // n_ctx-row slot region; offset 0 is the region's start, position 0 of its first slot.
    return ggml_view_4d(ctx, region, p.head_dim, n_kv, p.n_head_kv, slots, row, p.head_dim * es,
                        static_cast<size_t>(cache.n_ctx) * row, 0);
}

// Layer slice [kv_dim, n_ctx, n_batch] of a cache tensor.
ggml_tensor* layer_slice(ggml_context* ctx, ggml_tensor* t, const KvCache& cache, const BlockParams& p, int layer) {
    const size_t row = row_bytes(cache, p);
    // The offset skips layer * n_batch slot regions of n_ctx rows; e.g. layer 2 with n_batch 4
    // starts 8 * n_ctx rows in.
    return ggml_view_3d(ctx, t, static_cast<int64_t>(p.head_dim) * p.n_head_kv, cache.n_ctx, cache.n_batch, row,
                        static_cast<size_t>(cache.n_ctx) * row,
                        static_cast<size_t>(layer) * cache.n_batch * cache.n_ctx * row);
}

// Attention of q [hd, tokens, n_head, slots] over k, v [hd, n_kv, n_head_kv, slots] -> [n_head*hd, tokens*slots].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const BlockParams& p, bool flash) {
    // An attn_scale of 0 or below falls back to 1/sqrt(head_dim); head_dim 64 gives 0.125.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt(static_cast<float>(p.head_dim));
    const int64_t tokens = q->ne[1], slots = q->ne[3];
    if (flash) {
        // Flash attention takes the grouped heads and the slot axis directly and returns heads
        // before tokens, so a reshape is enough.
        ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f); // [hd, n_head, tokens, slots]
        return ggml_reshape_2d(ctx, out, static_cast<int64_t>(p.head_dim) * p.n_head, tokens * slots);
    }
    // Key/value head j serves query heads j*r .. j*r+r-1.
    const int64_t n_kv = k->ne[1], r = p.n_head / p.n_head_kv;
    auto widen = [&](ggml_tensor* t) {
        // The cache view has row strides, so it is made contiguous before reshaping; each KV head
        // is then repeated r times in place, so query head h reads KV head h / r.
        ggml_tensor* c = ggml_reshape_4d(ctx, ggml_cont(ctx, t), p.head_dim, n_kv, 1, p.n_head_kv);
        c = ggml_repeat_4d(ctx, c, p.head_dim, n_kv, r, p.n_head_kv);
        return ggml_reshape_3d(ctx, c, p.head_dim, n_kv, p.n_head);
    };
    // Folding q to three dimensions drops the slot axis, so this path covers a single slot; the
    // batched builders refuse it for that reason.
    ggml_tensor* q3 = ggml_reshape_3d(ctx, q, p.head_dim, tokens, p.n_head);
    // The scale is applied inside the softmax, together with the additive mask.
    ggml_tensor* scores = ggml_mul_mat(ctx, widen(k), q3); // [n_kv, tokens, n_head]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // V is transposed to [n_kv, hd, n_head] so the product sums the probabilities over key
    // positions.
    ggml_tensor* out = ggml_mul_mat(ctx, perm_cont(ctx, widen(v), 1, 0, 2, 3), probs); // [hd, tokens, n_head]
    // Heads are put back before tokens, the layout the flash path returns, so both paths yield the
    // same [n_head*hd, tokens].
    out = perm_cont(ctx, out, 0, 2, 1, 3);
    return ggml_reshape_2d(ctx, out, static_cast<int64_t>(p.head_dim) * p.n_head, tokens);
}

// Output projection, residual, optional cut to the last position, SwiGLU feed-forward.
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const BlockView& view, const BlockParams& p,
                    bool last_only) {
    // Skips the scale node when residual_scale is exactly 1.
    auto branch = [&](ggml_tensor* b) { return p.residual_scale == 1.0f ? b : ggml_scale(ctx, b, p.residual_scale); };
    ggml_tensor* r = ggml_add(ctx, x, branch(mm(ctx, view.wo, attn)));
    // Keeps only the last token's column, e.g. column 9 of 10, so the feed-forward and all that
    // follows run on one position; ggml_cont makes the view a tensor of its own.
    if (last_only) r = ggml_cont(ctx, ggml_view_2d(ctx, r, r->ne[0], 1, r->nb[1], (r->ne[1] - 1) * r->nb[1]));
    ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, r, p.rms_eps), view.ffn_norm);
    if (view.ffn_scale) f = ggml_mul(ctx, f, view.ffn_scale);
    // A fused gate-up weight yields 2*n_ff rows that ggml_swiglu splits in half, gate first;
    // otherwise separate gate and up products are combined.
    ggml_tensor* g = view.ffn_gate_up ? ggml_swiglu(ctx, mm(ctx, view.ffn_gate_up, f))
                                      : ggml_swiglu_split(ctx, mm(ctx, view.ffn_gate, f), mm(ctx, view.ffn_up, f));
    return ggml_add(ctx, r, branch(mm(ctx, view.ffn_down, g)));
}

// Writes n_tokens rows per slot at kv_rows and attends to the first n_kv rows of each slot.
ggml_tensor* step_common(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                         const BlockParams& p, const KvCache& cache, int layer, int64_t n_tokens, int64_t n_slots,
                         int64_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_rows, bool flash) {
    // Every slot's tokens are projected as one batch of n_tokens * n_slots columns, slots
    // outermost.
    const Projected pr = project(ctx, x, view, p, n_tokens * n_slots, positions);
    const int64_t kv_dim = static_cast<int64_t>(p.head_dim) * p.n_head_kv;
    // kv_rows gives, per slot, the cache position each new token is written to.
    ggml_tensor* rows = ggml_reshape_2d(ctx, kv_rows, n_tokens, n_slots);
    // ggml_set_rows scatters the new keys into the slot planes of this layer's slice, converting
    // them to the cache type.
    ggml_tensor* kw = ggml_set_rows(ctx, layer_slice(ctx, cache.k, cache, p, layer),
                                    ggml_reshape_3d(ctx, pr.k, kv_dim, n_tokens, n_slots), rows);
    ggml_tensor* vw = ggml_set_rows(ctx, layer_slice(ctx, cache.v, cache, p, layer),
                                    ggml_reshape_3d(ctx, pr.v, kv_dim, n_tokens, n_slots), rows);
    // Expands both writes into the graph ahead of the attention nodes that read through them.
    ggml_build_forward_expand(gf, kw);
    ggml_build_forward_expand(gf, vw);
    // q becomes [hd, n_tokens, n_head, n_slots], the layout attend takes.
    ggml_tensor* q = perm_cont(ctx, ggml_reshape_4d(ctx, pr.q, p.head_dim, p.n_head, n_tokens, n_slots), 0, 2, 1, 3);
    // With several slots the mask is split into one [n_kv, n_tokens] plane per slot, shared by
    // that slot's heads.
    if (n_slots > 1) mask = ggml_reshape_4d(ctx, mask, mask->ne[0], n_tokens, 1, n_slots);
    // The views start at position 0 of each slot, so attention covers rows 0..n_kv-1 whatever rows
    // kv_rows wrote.
    ggml_tensor* attn = attend(ctx, q, kv_view(ctx, kw, cache, p, n_kv, n_slots),
                               kv_view(ctx, vw, cache, p, n_kv, n_slots), mask, p, flash);
    return finish(ctx, x, attn, view, p, false);
}

} // namespace

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int layer, int n_tokens, ggml_tensor* mask,
                           ggml_tensor* positions, BlockOpts opts) {
    const Projected pr = project(ctx, x, view, params, n_tokens, positions);
    const size_t row = row_bytes(cache, params);
    const int64_t kv_dim = static_cast<int64_t>(params.head_dim) * params.n_head_kv;
    // Byte offset of position 0 of (layer, slot), counted in slot regions of n_ctx rows; e.g.
    // layer 1, slot 2, n_slots 4 is region 6.
    const size_t first = (static_cast<size_t>(layer) * opts.n_slots + opts.slot) * cache.n_ctx * row;
    auto write = [&](ggml_tensor* src, ggml_tensor* dst) {
        // The projected keys are already [hd, n_head_kv, tokens] in row order, so one flat copy
        // fills n_tokens rows from position 0, converted to the cache type.
        ggml_tensor* region = ggml_view_1d(ctx, dst, kv_dim * n_tokens, first);
        ggml_tensor* w = ggml_cpy(ctx, src, region);
        ggml_build_forward_expand(gf, w);
        return w;
    };
    ggml_tensor* kw = write(pr.k, cache.k);
    ggml_tensor* vw = write(pr.v, cache.v);
    ggml_tensor* q =
        perm_cont(ctx, ggml_reshape_4d(ctx, pr.q, params.head_dim, params.n_head, n_tokens, 1), 0, 2, 1, 3);
    // Attention covers only the n_tokens rows just written.
    ggml_tensor* attn = attend(ctx, q, kv_view(ctx, kw, cache, params, n_tokens, 1),
                               kv_view(ctx, vw, cache, params, n_tokens, 1), mask, params, opts.flash);
    return finish(ctx, x, attn, view, params, opts.last_only);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* kv_rows, bool flash) {
    return step_common(ctx, gf, x, view, params, cache, layer, 1, 1, n_kv, mask, positions, kv_rows, flash);
}

ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int layer, int n_tokens, int n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_rows, bool flash) {
    return step_common(ctx, gf, x, view, params, cache, layer, n_tokens, 1, n_kv, mask, positions, kv_rows, flash);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int layer, int n_kv, int n_batch,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_rows, bool flash) {
    // A nullptr return is what the decoder builders record as failed_block.
    if (!flash) {
        log_msg(3, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    return step_common(ctx, gf, x, view, params, cache, layer, 1, n_batch, n_kv, mask, positions, kv_rows, true);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int layer, int n_tokens,
                                   int n_batch, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_rows,
                                   bool flash) {
    if (!flash) {
        log_msg(3, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    // n_kv equals n_tokens, so each slot attends over its first n_tokens cache rows.
    return step_common(ctx, gf, x, view, params, cache, layer, n_tokens, n_batch, n_tokens, mask, positions, kv_rows,
                       true);
}

ggml_tensor* block_bidirectional(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                                 int n_tokens, ggml_tensor* mask, ggml_tensor* positions, bool flash) {
    const Projected pr = project(ctx, x, view, params, n_tokens, positions);
    // Puts heads outside tokens for q, k and v alike; with no cache, keys and values come straight
    // from the projection.
    auto heads_outer = [&](ggml_tensor* t, int64_t n_head) {
        return perm_cont(ctx, ggml_reshape_4d(ctx, t, params.head_dim, n_head, n_tokens, 1), 0, 2, 1, 3);
    };
    ggml_tensor* attn = attend(ctx, heads_outer(pr.q, params.n_head), heads_outer(pr.k, params.n_head_kv),
                               heads_outer(pr.v, params.n_head_kv), mask, params, flash);
    return finish(ctx, x, attn, view, params, false);
}

} // namespace transcribe::causal_lm
