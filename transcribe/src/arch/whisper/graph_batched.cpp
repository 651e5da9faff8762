// Batched decoder graphs: the cross K/V of several sequences, and one token per sequence
// against the batched cache (flash attention only).
#include <cmath>

#include "arch/whisper/graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::whisper {

using conformer::named;
using namespace graph_parts;

// Writes each layer's cross K (without bias) and V (with bias) for B encoder outputs into the
// batched cache. Each layer's slab holds B contiguous d × T_enc blocks, and the layout fits the
// cache only when T_enc equals the n_cross it was sized with.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const WhisperKvCache& cache, int T_enc, int n_batch) {
    DecoderGraph g;
    // Bad arguments give a graph of null, which callers must check.
    if (T_enc <= 0 || ctx == nullptr || n_batch <= 0) return g;
    const int d = hp.dec_d_model;
    g.encoder_out = named(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, T_enc, n_batch), "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) return g;
    const size_t es_k = ggml_element_size(cache.cross_k), es_v = ggml_element_size(cache.cross_v);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecBlock& b = w.dec_blocks[size_t(l)];
        ggml_tensor* k = ggml_mul_mat(ctx, b.cross_k_w, g.encoder_out);
        ggml_tensor* v = linear(ctx, b.cross_v_w, b.cross_v_b, g.encoder_out);
        // Element offset of layer l's slab: l * d * T_enc * n_batch.
        const size_t start = size_t(l) * size_t(d) * size_t(T_enc) * size_t(n_batch);
        ggml_tensor* k_dst = ggml_view_3d(ctx, cache.cross_k, d, T_enc, n_batch, es_k * d, es_k * d * T_enc, start * es_k);
        ggml_tensor* v_dst = ggml_view_3d(ctx, cache.cross_v, d, T_enc, n_batch, es_v * d, es_v * d * T_enc, start * es_v);
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, k_dst));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, v_dst));
    }
    return g;
}

// Builds one decode step for B sequences at once. Each sequence supplies its token, its position
// and the row kv_idx at which its new K/V go in its own self-cache block. self_mask hides, per
// sequence, the rows of the first max_n_kv that it must not see.
StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   const WhisperKvCache& cache, int max_n_kv, int T_enc, int n_batch, bool flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    if (n_batch <= 0 || max_n_kv <= 0 || ctx == nullptr || T_enc <= 0) return g;
    // There is no non-flash batched path; without flash the graph stays null.
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    const int d = hp.dec_d_model, H = hp.dec_n_heads, hd = d / H, B = n_batch;
    g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
    // One I64 row index per sequence, in the [1, B] shape that ggml_set_rows takes as indices.
    g.kv_idx = named(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
    g.self_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.self_mask");
    g.cross_mask = named(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc, 1, 1, B), "step.cross_mask");
    for (ggml_tensor* t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.cross_mask}) ggml_set_input(t);
    // The cross mask is uploaded once per graph, not per step: its memory must not be reused.
    ggml_set_output(g.cross_mask);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) return g;
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids));
    const size_t es_k = ggml_element_size(cache.self_k), es_v = ggml_element_size(cache.self_v);
    const size_t es_ck = ggml_element_size(cache.cross_k), es_cv = ggml_element_size(cache.cross_v);
    const size_t n_ctx = size_t(cache.n_ctx);
    const float scale = 1.0f / std::sqrt(float(hd));
    auto queries = [&](ggml_tensor* q) {
        // Turns [d, B] into [hd, 1, H, B]: one query row per head per sequence, in the layout
        // ggml_flash_attn_ext takes.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, B, 1), 0, 2, 3, 1)); // [hd,1,H,B]
    };
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecBlock& b = w.dec_blocks[size_t(l)];
        // Layer l's self slab starts at l * B * d * n_ctx elements, and sequence b sits b * d *
        // n_ctx further on.
        const size_t self_start = size_t(l) * size_t(B) * size_t(d) * n_ctx;
        const size_t cross_start = size_t(l) * size_t(B) * size_t(d) * size_t(T_enc);
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* q = queries(linear(ctx, b.self_q_w, b.self_q_b, h));
        ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k_w, h), d, 1, B);
        ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, b.self_v_w, b.self_v_b, h), d, 1, B);
        ggml_tensor* k_block = ggml_view_3d(ctx, cache.self_k, d, n_ctx, B, es_k * d, es_k * d * n_ctx, self_start * es_k);
        ggml_tensor* v_block = ggml_view_3d(ctx, cache.self_v, d, n_ctx, B, es_v * d, es_v * d * n_ctx, self_start * es_v);
        // The attention views below do not depend on these write nodes, so the new row's
        // visibility rests on their being expanded into the graph first.
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_block, k, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_block, v, g.kv_idx));
        // A strided view that splits heads without copying: rows every d elements, heads every hd,
        // sequences every d * n_ctx, limited to the first max_n_kv rows.
        ggml_tensor* k_all = ggml_view_4d(ctx, cache.self_k, hd, max_n_kv, H, B, es_k * d, es_k * hd, es_k * d * n_ctx,
                                          self_start * es_k);
        ggml_tensor* v_all = ggml_view_4d(ctx, cache.self_v, hd, max_n_kv, H, B, es_v * d, es_v * hd, es_v * d * n_ctx,
                                          self_start * es_v);
        // Scale 1/sqrt(hd), e.g. 0.125 for hd = 64; max_bias and softcap are both 0.
        ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k_all, v_all, g.self_mask, scale, 0.0f, 0.0f);
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, ggml_reshape_2d(ctx, o, d, B)));
        h = conformer::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        q = queries(linear(ctx, b.cross_q_w, b.cross_q_b, h));
        // Cross attention reads all T_enc encoder positions of each sequence from the slab written
        // by build_cross_kv_graph_batched.
        ggml_tensor* ck = ggml_view_4d(ctx, cache.cross_k, hd, T_enc, H, B, es_ck * d, es_ck * hd,
                                       es_ck * d * size_t(T_enc), cross_start * es_ck);
        ggml_tensor* cv = ggml_view_4d(ctx, cache.cross_v, hd, T_enc, H, B, es_cv * d, es_cv * hd,
                                       es_cv * d * size_t(T_enc), cross_start * es_cv);
        o = ggml_flash_attn_ext(ctx, q, ck, cv, g.cross_mask, scale, 0.0f, 0.0f);
        x = ggml_add(ctx, x, linear(ctx, b.cross_out_w, b.cross_out_b, ggml_reshape_2d(ctx, o, d, B)));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    // Output weights are the token embedding itself, giving one row of raw logits per sequence,
    // shape [n_vocab, B].
    g.logits = named(ggml_mul_mat(ctx, w.token_embd, final_norm(ctx, w, x)), "step.logits_raw_b");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

} // namespace transcribe::whisper
