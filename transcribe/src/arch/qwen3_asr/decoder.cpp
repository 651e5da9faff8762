/*
 * Builds ggml graphs for the qwen3_asr text decoder. The single-sequence prefill graph is
 * assembled here: it splices encoder output between prompt-token embeddings and runs every block
 * against the KV cache. The step graph and both batched graphs are built by the shared
 * audio_lm/causal_lm builders, through the DecoderView that decoder_view packs from weights and
 * hparams. Each builder first checks its arguments and the cache and logs at level 3 on a failed
 * check. The prefill graph exposes named input tensors for the caller to fill.
 */
#include "arch/qwen3_asr/decoder.h"
#include "blocks/graph_ops.h"

#include <cstdio>

#include "blocks/audio_lm/decoder_graphs.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::qwen3_asr {
namespace {

using debug::dump_point;


// Rows [first, first + n) of x [E, T].
ggml_tensor* rows(ggml_context* ctx, ggml_tensor* x, int64_t first, int64_t n) {
    // Makes a view, not a copy: it keeps the full width ne[0], uses the row stride nb[1] and
    // starts at offset first*nb[1]; first=3, n=2 selects columns 3 and 4.
    return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], size_t(first) * x->nb[1]);
}

} // namespace

causal_lm::DecoderView decoder_view(const QwenAsrWeights& w, const QwenAsrHParams& hp) {
    return audio_lm::decoder_view(w.token_embd, w.output_norm, w.dec_blocks,
                                  {hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_position_embeddings,
                                   hp.dec_rms_norm_eps, hp.dec_rope_theta});
}

// The prompt is laid out as prefix_len text tokens, then T_enc audio placeholders, then suffix_len
// text tokens. If any check fails, g is returned as filled so far, without a graph.
PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only, int slot, int n_slots) {
    PrefillGraph g;
    if (T_enc <= 0 || T_prompt <= 0 || ctx == nullptr) {
        log_msg(3, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
        return g;
    }
    // For example, prefix 5, T_enc 100 and suffix 3 require T_prompt = 108; the sum is done in
    // int64 so it cannot overflow.
    if (prefix_len < 0 || suffix_len < 0 || int64_t(T_prompt) != int64_t(T_enc) + prefix_len + suffix_len) {
        log_msg(3, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix_len,
                T_enc, suffix_len, T_prompt);
        return g;
    }
    if (!cache.k || !cache.v) {
        log_msg(3, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    // The cache must hold every prompt position.
    if (cache.n_ctx < T_prompt) {
        log_msg(3, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
        return g;
    }
    g.T_prompt = T_prompt;
    g.T_enc = T_enc;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    g.input_ids = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.input_ids");
    g.enc_out = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_output_dim, T_enc), "dec.enc_out");
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_prompt), "dec.positions");
    g.attn_mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_prompt, T_prompt), "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (!g.graph) {
        log_msg(3, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return g;
    }
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    // All T_prompt ids are embedded, including the placeholder span, whose rows are then dropped.
    ggml_tensor* emb = g.token_emb = dump_point(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    // The placeholders' own embeddings give way to the audio embeddings, unscaled.
    ggml_tensor* x = g.enc_out;
    // Concatenation along dim 1 (time) gives emb[0,prefix) | enc_out | emb[prefix+T_enc,
    // T_prompt); with 5/100/3 the suffix rows start at 105, for 108 in total. ggml_concat needs
    // enc_output_dim to equal the embedding width.
    if (prefix_len >= 1) x = ggml_concat(ctx, rows(ctx, emb, 0, prefix_len), x, 1);
    if (suffix_len >= 1) x = ggml_concat(ctx, x, rows(ctx, emb, int64_t(prefix_len) + T_enc, suffix_len), 1);
    g.audio_injected = x = dump_point(x, "dec.audio_injected");
    const int n_layers = int(dec.blocks.size());
    for (int i = 0; i < n_layers; ++i) {
        // Only the final block receives last_only.
        const causal_lm::BlockOpts opts{use_flash, last_only && i == n_layers - 1, slot, n_slots};
        x = causal_lm::block_prefill(ctx, g.graph, x, dec.blocks[size_t(i)], dec.params, cache, i, T_prompt,
                                     g.attn_mask, g.positions, opts);
        if (i == 0) g.block0_out = dump_point(x, "dec.block.0.out");
        // With a single layer, block 0 is also recorded as the last block.
        if (i == n_layers - 1) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            g.last_block_out = dump_point(x, name);
        }
    }
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    g.out_before_head = dump_point(x, "dec.out_before_head");
    // Without last_only, only the final position is kept here; ggml_cont makes that view
    // contiguous for the matmul and reshape.
    if (!last_only) x = ggml_cont(ctx, rows(ctx, x, x->ne[1] - 1, 1));
    // token_embd doubles as the output projection, and the 1-D reshape to dec_vocab_size needs
    // exactly one column.
    g.logits = g.logits_raw = dump_point(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab_size),
                                    "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // Adds each named intermediate to the graph explicitly.
    for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0_out, g.last_block_out, g.out_before_head})
        ggml_build_forward_expand(g.graph, t);
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                           const causal_lm::KvCache& cache, int max_n_kv, bool use_flash) {
    return audio_lm::build_step_graph(ctx, decoder_view(w, hp), cache, max_n_kv, use_flash, k_family);
}

// Batched prefill requires flash attention and a cache built for exactly n_batch sequences.
// Failures from the shared builder are only logged, so callers must check failed_block and graph
// themselves.
PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                const causal_lm::KvCache& cache, int T_prompt_max, int T_enc_max,
                                                int n_batch, bool use_flash) {
    if (T_prompt_max <= 0 || T_enc_max <= 0 || n_batch <= 0 || ctx == nullptr) {
        log_msg(3, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T_prompt_max,
                T_enc_max, n_batch);
        return {};
    }
    if (!cache.k || cache.n_batch != n_batch) {
        log_msg(3, "qwen3_asr prefill(batched): kv_cache mismatch");
        return {};
    }
    if (!use_flash) {
        log_msg(3, "qwen3_asr prefill(batched): requires use_flash");
        return {};
    }
    if (cache.n_ctx < T_prompt_max) {
        log_msg(3, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T_prompt_max, cache.n_ctx);
        return {};
    }
    PrefillGraphBatched g = causal_lm::build_decoder_prefill_batched(ctx, decoder_view(w, hp), cache, T_prompt_max,
                                                                     n_batch);
    if (g.failed_block >= 0)
        log_msg(3, "qwen3_asr prefill(batched): block %d failed", g.failed_block);
    else if (!g.graph)
        log_msg(3, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
    return g;
}

StepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                          const causal_lm::KvCache& cache, int max_n_kv, int n_batch, bool use_flash) {
    // The checks are ordered: arguments, cache presence, batch size, context room, flash; the
    // first failure returns an empty struct.
    if (n_batch <= 0 || max_n_kv <= 0 || ctx == nullptr) {
        log_msg(3, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, n_batch);
        return {};
    }
    if (!cache.k) {
        log_msg(3, "qwen3_asr step(batched): kv_cache not initialized");
        return {};
    }
    if (cache.n_batch != n_batch) {
        log_msg(3, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_batch, n_batch);
        return {};
    }
    if (cache.n_ctx < max_n_kv) {
        log_msg(3, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
        return {};
    }
    if (!use_flash) {
        log_msg(3, "qwen3_asr step(batched): requires use_flash");
        return {};
    }
    StepGraphBatched g = causal_lm::build_decoder_step_batched(ctx, decoder_view(w, hp), cache, max_n_kv, n_batch);
    if (g.failed_block >= 0)
        log_msg(3, "qwen3_asr step(batched): block %d build failed", g.failed_block);
    else if (!g.graph)
        log_msg(3, "qwen3_asr step(batched): ggml_new_graph_custom failed");
    return g;
}

} // namespace transcribe::qwen3_asr
