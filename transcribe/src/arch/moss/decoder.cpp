/*
 * Builds the ggml graphs for the moss audio-LM decoder: a one-shot prompt prefill, chunked prefill
 * into an existing cache, a single-token step, and batched prefill and step. Each builder checks
 * its sizes against the KV cache and returns a result without a graph when they don't fit, so
 * callers test graph before use. Prompt rows mix token embeddings, scaled by keep_mask, with
 * audio_dense features, run through every block, then an RMS norm and the token_embd matrix give
 * logits for the last row. The named inputs are left for the caller to fill after allocation.
 */
#include "arch/moss/decoder.h"
#include "blocks/graph_ops.h"

#include <cstdio>

#include "blocks/audio_lm/decoder_weights.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moss {
namespace {

using debug::dump_point;


// View of the final row (index ne[1] - 1) made contiguous, so a multi-row activation yields one
// row of logits.
ggml_tensor* last_row(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]));
}

} // namespace

causal_lm::DecoderView decoder_view(const MossWeights& w, const MossHParams& hp) {
    // The same token_embd tensor also serves as the output matrix in the builders below.
    return audio_lm::decoder_view(w.token_embd, w.output_norm, w.dec_blocks,
                                  {hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_position_embeddings,
                                   hp.dec_rms_norm_eps, hp.dec_rope_theta});
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                 const causal_lm::KvCache& cache, int T, bool use_flash, bool last_row_only) {
    PrefillGraph g;
    if (ctx == nullptr || T <= 0) {
        log_msg(3, "moss decoder: invalid T_prompt=%d", T);
        return g;
    }
    if (!cache.k) {
        log_msg(3, "moss decoder: kv_cache not initialized");
        return g;
    }
    if (T > cache.n_ctx) {
        log_msg(3, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, cache.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio_dense = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T), "dec.audio_dense");
    // One weight per row, broadcast over the hidden width: 0 removes the token embedding so the
    // row carries only audio_dense, 1 keeps it.
    g.keep_mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T), "dec.keep_mask");
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    // T by T attention mask in F16, filled by the caller.
    g.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    // Graph capacity of 16384 nodes, without gradients.
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (!gf) {
        log_msg(3, "moss decoder: ggml_new_graph_custom failed");
        return {};
    }
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    g.token_emb = dump_point(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor* x = g.injected =
        dump_point(ggml_add(ctx, ggml_mul(ctx, g.token_emb, g.keep_mask), g.audio_dense), "dec.audio_injected");
    const int n_layers = int(dec.blocks.size());
    for (int b = 0; b < n_layers; ++b) {
        // last_row_only is passed on to the last block only.
        const causal_lm::BlockOpts opts{use_flash, b == n_layers - 1 && last_row_only, 0, 1};
        x = causal_lm::block_prefill(ctx, gf, x, dec.blocks[size_t(b)], dec.params, cache, b, T, g.mask, g.positions,
                                     opts);
        if (b == 0) g.block0 = dump_point(x, "dec.block.0.out");
        if (b == n_layers - 1) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%d.out", b);
            g.last_block = dump_point(x, name);
        }
    }
    x = g.pre_head =
        dump_point(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm), "dec.out_before_head");
    // Without last_row_only the full sequence reaches this point, so its last row is taken here;
    // reshape_1d to the vocabulary size needs a single row.
    if (!last_row_only) x = last_row(ctx, x);
    g.logits = dump_point(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab_size), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    // Keeps the intermediate dump points in the graph alongside the logits.
    for (ggml_tensor* t : {g.token_emb, g.injected, g.block0, g.last_block, g.pre_head})
        ggml_build_forward_expand(gf, t);
    g.graph = gf;
    return g;
}

PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                            const causal_lm::KvCache& cache, int T_chunk, int max_n_kv,
                                            bool use_flash, bool want_logits) {
    PrefillChunkGraph g;
    // The chunk must fit inside the attended key range, which in turn must fit in the cache.
    if (T_chunk <= 0 || ctx == nullptr || max_n_kv < T_chunk) {
        log_msg(3, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
        return g;
    }
    if (!cache.k) {
        log_msg(3, "moss decoder: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(3, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_chunk), "dec.chunk.input_ids");
    g.audio_dense = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, T_chunk), "dec.chunk.audio_dense");
    g.keep_mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, T_chunk), "dec.chunk.keep_mask");
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_chunk), "dec.chunk.positions");
    // Cache slot for each chunk row.
    g.kv_idx = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, T_chunk), "dec.chunk.kv_idx");
    // Mask covers max_n_kv keys for each of the T_chunk rows.
    g.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, T_chunk), "dec.chunk.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (!gf) return {};
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    ggml_tensor* x = causal_lm::embed_with_audio(ctx, dec, g.input_ids, g.keep_mask, g.audio_dense);
    for (size_t b = 0; b < dec.blocks.size(); ++b)
        x = causal_lm::block_step_n(ctx, gf, x, dec.blocks[b], dec.params, cache, int(b), T_chunk, max_n_kv, g.mask,
                                    g.positions, g.kv_idx, use_flash);
    // Without logits the graph ends at the last block's output.
    if (want_logits) {
        x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
        x = ggml_mul_mat(ctx, w.token_embd, last_row(ctx, x));
        x = g.logits = dump_point(ggml_reshape_1d(ctx, x, hp.dec_vocab_size), "dec.logits_raw");
        ggml_set_output(g.logits);
    }
    ggml_build_forward_expand(gf, x);
    g.graph = gf;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash) {
    if (ctx == nullptr || n_kv <= 0 || !cache.k || cache.n_ctx < n_kv) {
        log_msg(3, "moss step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    StepGraph g = causal_lm::build_decoder_step(ctx, decoder_view(w, hp), cache, n_kv, use_flash);
    // Step logits are marked for debug dumping.
    if (g.logits) debug::mark_tensor_for_dump(g.logits);
    return g;
}

causal_lm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const MossWeights& w,
                                                           const MossHParams& hp, const causal_lm::KvCache& cache,
                                                           int T, int B, bool use_flash) {
    // The batched paths are built only with flash attention, and the cache must be built for
    // exactly B sequences.
    if (!use_flash || ctx == nullptr || T <= 0 || B <= 0) {
        log_msg(3, "moss prefill(batched): invalid arg (requires use_flash)");
        return {};
    }
    if (!cache.k || cache.n_batch != B || cache.n_ctx < T) {
        log_msg(3, "moss prefill(batched): kv_cache mismatch");
        return {};
    }
    return causal_lm::build_decoder_prefill_batched(ctx, decoder_view(w, hp), cache, T, B);
}

causal_lm::StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                                     const causal_lm::KvCache& cache, int n_kv, int B,
                                                     bool use_flash) {
    if (!use_flash || ctx == nullptr || n_kv <= 0 || B <= 0 || !cache.k || cache.n_batch != B || cache.n_ctx < n_kv) {
        log_msg(3, "moss step(batched): invalid arg (requires use_flash)");
        return {};
    }
    return causal_lm::build_decoder_step_batched(ctx, decoder_view(w, hp), cache, n_kv, B);
}

} // namespace transcribe::moss
