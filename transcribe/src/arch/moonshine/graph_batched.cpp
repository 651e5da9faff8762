// Batched decoder graphs: one cross projection for every utterance and a lock-step token graph.
#include "arch/moonshine/graphs.h"
#include "blocks/conv.h"
#include "debug/log.h"

namespace transcribe::moonshine {
namespace {

using conformer::named;

// [hd, n, H, B] view of a 1-D cache tensor whose sequences hold `seq_rows` rows of d values.
ggml_tensor* seq_heads_view(ggml_context* ctx, ggml_tensor* t, int hd, int n, int n_heads, int n_batch, int d,
                            int seq_rows, size_t offset_bytes) {
    // Returns a 4-D view [hd, n, H, B] without copying. Moving one position skips a full row of d
    // values, and moving one head skips hd values inside that row. Moving one sequence skips
    // seq_rows whole rows. So the head h of position p in sequence b starts at element offset/es +
    // (b*seq_rows + p)*d + h*hd.
    const size_t es = ggml_element_size(t);
    return ggml_view_4d(ctx, t, hd, n, n_heads, n_batch, size_t(d) * es, size_t(hd) * es,
                        size_t(d) * size_t(seq_rows) * es, offset_bytes);
}

} // namespace

// Runs every utterance of the batch through each layer's cross K and V weights in one graph. Layer
// l's block in cache.cross_k and cache.cross_v holds B sequences of t_max rows of d values each.
// build_batched_step reads the cache in this same layout. Bad arguments give a default
// DecoderGraph with no graph.
DecoderGraph build_cross_kv_batched(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int t_max,
                                    int n_batch) {
    DecoderGraph g;
    if (ctx == nullptr || t_max <= 0 || n_batch <= 0) return g;
    const int d = v.d;
    g.encoder_out = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t_max, n_batch), "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    // The graph holds two matmuls and two copies per layer, so the fixed node budget of 8192
    // limits how many layers fit.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) return g;
    // This is the element count of one layer's K (or V) block for the whole batch. For example,
    // d=288, t_max=100 and B=4 give 115200, so layer 2 starts at element 230400.
    const int64_t n = int64_t(d) * t_max * n_batch;
    for (size_t l = 0; l < v.blocks->size(); ++l) {
        const auto& b = (*v.blocks)[l];
        // K and V get the same treatment, so one loop pairs each weight with the cache it fills.
        for (auto [wt, dst] : {std::pair{b.cross_attn_k, cache.cross_k}, std::pair{b.cross_attn_v, cache.cross_v}}) {
            ggml_tensor* p = ggml_mul_mat(ctx, wt, g.encoder_out); // [d, T_max, B]
            ggml_tensor* view = ggml_view_1d(ctx, dst, n, l * size_t(n) * ggml_element_size(dst));
            ggml_build_forward_expand(g.graph, ggml_cpy(ctx, p, view));
        }
    }
    return g;
}

StepGraph build_batched_step(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int max_n_kv,
                             int t_max, int n_batch, bool flash) {
    StepGraph g;
    // Every sequence reads at most max_n_kv rows from its n_ctx-row slot, so a larger max_n_kv
    // would read past the sequence's slot.
    if (ctx == nullptr || max_n_kv <= 0 || t_max <= 0 || n_batch <= 0 || max_n_kv > cache.n_ctx) return g;
    // Only the flash path is built here. When flash is false the function logs and returns an
    // empty graph.
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step(batched): requires flash path", v.family);
        return g;
    }
    const int d = v.d, B = n_batch;
    const AttnShape& s = v.shape;
    g.max_n_kv = max_n_kv;
    g.n_batch = B;
    // Each sequence contributes one token per call. Every input therefore holds B entries.
    g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
    // This holds one I64 row index per sequence. ggml_set_rows uses it to choose which row of that
    // sequence's n_ctx-row slot receives the new K/V.
    g.kv_idx = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    // Each sequence gets its own row of max_n_kv F16 mask values, so sequences at different
    // lengths can share one step.
    g.self_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.self_mask");
    // This holds one row of t_max values per sequence. It lets each utterance limit how many of
    // the t_max padded encoder frames it attends to.
    g.cross_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t_max, 1, 1, B), "step.cross_mask");
    for (ggml_tensor* t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.cross_mask}) ggml_set_input(t);
    // The cross mask is uploaded once per graph, not per step: the allocator must not reuse
    // its memory for intermediate results.
    ggml_set_output(g.cross_mask);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) return g;

    // One query per sequence: [hd, 1, H, B].
    auto per_seq_query = [&](ggml_tensor* t) {
        t = ggml_reshape_4d(ctx, t, s.head_dim, s.n_heads, 1, B);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
    };
    ggml_tensor* x = ggml_get_rows(ctx, v.token_embd, g.token_ids); // [d, B]
    for (size_t l = 0; l < v.blocks->size(); ++l) {
        const auto& b = (*v.blocks)[l];
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_self, nullptr);
        // In the [hd, H, B] reshape, the batch takes the position dimension. Each sequence is
        // therefore rotated by its own pos_ids entry.
        auto rot = [&](ggml_tensor* wt) {
            ggml_tensor* t = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wt, h), s.head_dim, s.n_heads, B);
            return apply_rope(ctx, t, g.pos_ids, s);
        };
        ggml_tensor* q = per_seq_query(rot(b.self_attn_q));
        // Reshaping to [d, 1, B] gives each sequence exactly one new row for ggml_set_rows.
        ggml_tensor* k = ggml_reshape_3d(ctx, rot(b.self_attn_k), d, 1, B);
        ggml_tensor* vv = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_attn_v, h), d, 1, B);
        // This is a [d, n_ctx, B] view of layer l's self-attention cache. Each layer holds B slots
        // of n_ctx rows, so the layer starts at element l*B*n_ctx*d.
        auto layer_block = [&](ggml_tensor* t) {
            const size_t es = ggml_element_size(t);
            return ggml_view_3d(ctx, t, d, cache.n_ctx, B, size_t(d) * es, size_t(d) * cache.n_ctx * es,
                                l * B * size_t(d) * cache.n_ctx * es);
        };
        // The attention views below are taken from the result of ggml_set_rows, not from the cache
        // tensor. This makes attention depend on the write, so the new row is in place before it
        // is read.
        ggml_tensor* ks = ggml_set_rows(ctx, layer_block(cache.self_k), k, g.kv_idx);
        ggml_tensor* vs = ggml_set_rows(ctx, layer_block(cache.self_v), vv, g.kv_idx);
        // Offset 0 is relative to the layer view, and seq_rows = n_ctx steps over each sequence's
        // slot.
        ggml_tensor* kk = seq_heads_view(ctx, ks, s.head_dim, max_n_kv, s.n_heads, B, d, cache.n_ctx, 0);
        ggml_tensor* vw = seq_heads_view(ctx, vs, s.head_dim, max_n_kv, s.n_heads, B, d, cache.n_ctx, 0);
        // attend always takes the flash path here, and its result is [d, 1, B].
        ggml_tensor* a = attend(ctx, q, kk, vw, g.self_mask, s, true); // [d, 1, B]
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.self_attn_out, ggml_reshape_2d(ctx, a, d, B)));

        h = conformer::layer_norm(ctx, x, b.norm_cross, nullptr);
        ggml_tensor* cq = per_seq_query(ggml_mul_mat(ctx, b.cross_attn_q, h));
        // This is the element offset of layer l in the cross cache. It uses the same l*B*t_max*d
        // layout that build_cross_kv_batched writes.
        const size_t cross_off = l * B * size_t(t_max) * d;
        ggml_tensor* ck = seq_heads_view(ctx, cache.cross_k, s.head_dim, t_max, s.n_heads, B, d, t_max,
                                         cross_off * ggml_element_size(cache.cross_k));
        ggml_tensor* cv = seq_heads_view(ctx, cache.cross_v, s.head_dim, t_max, s.n_heads, B, d, t_max,
                                         cross_off * ggml_element_size(cache.cross_v));
        a = attend(ctx, cq, ck, cv, g.cross_mask, s, true);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.cross_attn_out, ggml_reshape_2d(ctx, a, d, B)));
        h = conformer::layer_norm(ctx, x, b.norm_ffn, nullptr);
        x = ggml_add(ctx, x, ffn_decoder_swiglu(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, v.ffn_dim));
    }
    ggml_tensor* y = conformer::layer_norm(ctx, x, v.final_norm, nullptr);
    // ggml_argmax over the vocabulary rows yields one token id per sequence, B ids in total.
    g.output = named(ggml_argmax(ctx, ggml_mul_mat(ctx, v.head, y)), "step.argmax");
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int t_max, int n_batch) {
    return build_cross_kv_batched(ctx, moonshine_decoder_view(w, hp), cache, t_max, n_batch);
}

StepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                   const MoonshineKvCache& cache, int max_n_kv, int t_max, int n_batch, bool flash) {
    // This check repeats the one in build_batched_step, but it logs a "moonshine" label before the
    // view is built.
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step(batched): requires flash path");
        return {};
    }
    return build_batched_step(ctx, moonshine_decoder_view(w, hp), cache, max_n_kv, t_max, n_batch, flash);
}

} // namespace transcribe::moonshine
