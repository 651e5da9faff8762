// The Granite language model: prefill over the prompt with the audio tokens spliced in, and
// the one-token step; embedding, attention, residual and logits multipliers throughout.
#include <cstdio>

#include "arch/granite/granite_model.h"
#include "blocks/graph_ops.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::granite {
namespace {

// Copies decoder sizes, norm epsilon and rope settings into causal_lm's block parameters.
// Granite's attention and residual multipliers pass through as the blocks' scales.
causal_lm::BlockParams block_params(const GraniteHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_positions;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    p.attn_scale = hp.attention_multiplier;
    p.residual_scale = hp.residual_multiplier;
    return p;
}

// A plain row lookup with no scaling; each caller applies embedding_multiplier afterwards.
ggml_tensor* embed(ggml_context* ctx, const GraniteWeights& w, ggml_tensor* ids) {
    return ggml_get_rows(ctx, w.token_embd, ids);
}

// Final norm, output projection (the embeddings when tied), 1 / logits_scaling.
ggml_tensor* head(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, ggml_tensor* x,
                  ggml_tensor** before_head) {
    // before_head receives the normalized hidden state so the prefill can dump it. When no
    // separate output matrix is loaded, the token embeddings serve as the projection.
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    if (before_head) *before_head = h;
    ggml_tensor* logits = blocks::mul_mat_acc(ctx, w.output ? w.output : w.token_embd, h);
    // Scaling is skipped for logits_scaling ≤ 0 or exactly 1. A value of 8 multiplies the logits
    // by 0.125.
    return hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f ? ggml_scale(ctx, logits, 1.0f / hp.logits_scaling)
                                                                  : logits;
}

// The view handed to the shared batched builders. It overrides output and sets the same embedding
// and logits scales used by embed and head, so batched and single decoding scale alike.
causal_lm::DecoderView decoder_view(const GraniteWeights& w, const GraniteHParams& hp) {
    causal_lm::DecoderView d = audio_lm::decoder_view(w.token_embd, w.output_norm, w.dec_blocks, block_params(hp));
    d.output = w.output;
    d.embed_scale = hp.embedding_multiplier;
    d.logits_scale = hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f ? 1.0f / hp.logits_scaling : 1.0f;
    return d;
}

// Both batched builders go through this check. Flash attention is required, and the cache must be
// built for exactly n_batch. n is the prompt length for prefill or n_kv for a step, and must fit
// within the cache's n_ctx.
bool batched_args_ok(ggml_context* ctx, const causal_lm::KvCache& kv, int n, int n_audio_max, int n_batch, bool flash) {
    return flash && ctx != nullptr && n > 0 && n_audio_max > 0 && n_batch > 0 && kv.k != nullptr &&
           kv.n_batch == n_batch && kv.n_ctx >= n;
}

} // namespace

PrefillGraph build_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                 const causal_lm::KvCache& kv, int T, int n_audio, int prefix, int suffix, bool flash) {
    PrefillGraph g;
    if (ctx == nullptr || n_audio <= 0 || T <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, n_audio);
        return g;
    }
    // For example, prefix 10, n_audio 21 and suffix 5 need T = 36. A negative prefix or suffix is
    // also rejected.
    if (prefix < 0 || suffix < 0 || prefix + n_audio + suffix != T) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix,
                n_audio, suffix, T);
        return g;
    }
    if (!kv.k || !kv.v) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < T) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    // All T ids are embedded, including the audio positions. The rows at the audio positions are
    // dropped when the prefix and suffix views are cut, so whatever ids fill those slots does not
    // matter.
    g.ids = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.input_ids");
    g.audio = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n_audio), "dec.audio_features");
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T), "dec.positions");
    g.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T, T), "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return g;
    }
    auto record = [&](ggml_tensor* t, const std::string& name) {
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        g.dumps.emplace_back(name, t);
        return t;
    };
    ggml_tensor* e = record(embed(ctx, w, g.ids), "dec.token_emb");
    ggml_tensor* x = g.audio;
    // Rows are joined along the position axis: prefix token rows, then audio rows, then suffix
    // token rows. The suffix view starts (prefix + n_audio) rows into e.
    if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix, e->nb[1], 0), x, 1);
    if (suffix > 0)
        x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, H, suffix, e->nb[1], size_t(prefix + n_audio) * e->nb[1]), 1);
    // The multiplier is applied after splicing, so audio features get the same embedding scale as
    // text.
    x = ggml_scale(ctx, record(x, "dec.audio_injected"), hp.embedding_multiplier);
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    const int L = hp.dec_n_layers;
    // Only the head needs the last position alone; a dumped last block keeps every position.
    const bool dumps = debug::enabled();
    char name[64];
    for (int l = 0; l < L; ++l) {
        causal_lm::BlockOpts opts;
        opts.flash = flash;
        // last_only lets the final block emit just the last position for the head. With dumps
        // enabled, every position is kept so the recorded block output is complete.
        opts.last_only = l == L - 1 && !dumps;
        x = causal_lm::block_prefill(ctx, g.graph, x, dec.blocks[size_t(l)], dec.params, kv, l, T, g.mask,
                                     g.positions, opts);
        // Only the first, middle (L / 2) and last blocks are recorded, to keep the dump list
        // short.
        if (l == 0 || l == L / 2 || l == L - 1) {
            std::snprintf(name, sizeof(name), "dec.block.%d.out", l);
            record(x, name);
        }
    }
    // With dumps on, the final block kept all T rows, so only row T - 1 is cut out here. The head
    // then sees one position on both paths.
    if (dumps) x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], size_t(T - 1) * x->nb[1]));
    ggml_tensor* before = nullptr;
    g.logits = record(head(ctx, w, hp, x, &before), "dec.logits_raw");
    record(before, "dec.out_before_head");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // Each dump is expanded as its own root, so tensors off the logits path are still computed.
    for (const auto& d : g.dumps) ggml_build_forward_expand(g.graph, d.second);
    return g;
}

// The single-token graph reads the token id and position. It writes that position's key and value
// at kv_idx, and attends over the first n_kv cache entries through the mask.
StepGraph build_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const causal_lm::KvCache& kv, int n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (!kv.k) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite step: kv_cache not initialized");
        return g;
    }
    if (kv.n_ctx < n_kv) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.n_ctx);
        return g;
    }
    g.n_kv = n_kv;
    g.id = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
    g.position = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
    g.kv_idx = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1), "step.mask");
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite step: ggml_new_graph_custom failed");
        return g;
    }
    // The same embedding multiplier as the prefill, so stepped tokens match prompt tokens in
    // scale.
    ggml_tensor* x = ggml_scale(ctx, embed(ctx, w, g.id), hp.embedding_multiplier);
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    for (int l = 0; l < hp.dec_n_layers; ++l)
        x = causal_lm::block_step(ctx, g.graph, x, dec.blocks[size_t(l)], dec.params, kv, l, n_kv, g.mask, g.position,
                                  g.kv_idx, flash);
    ggml_tensor* logits = head(ctx, w, hp, x, nullptr);
    ggml_set_name(logits, "step.logits");
    // The logits are an intermediate; only the argmax is marked as output, which is the greedy
    // choice of next token.
    g.argmax = ggml_argmax(ctx, logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

causal_lm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                           const GraniteHParams& hp, const causal_lm::KvCache& kv,
                                                           int n_prompt, int n_audio_max, int n_batch, bool flash) {
    if (!batched_args_ok(ctx, kv, n_prompt, n_audio_max, n_batch, flash)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite prefill(batched): invalid arg");
        return {};
    }
    // Audio rows are not spliced here; the shared builder lays out the n_prompt positions for
    // n_batch utterances.
    return causal_lm::build_decoder_prefill_batched(ctx, decoder_view(w, hp), kv, n_prompt, n_batch);
}

causal_lm::StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const GraniteWeights& w,
                                                     const GraniteHParams& hp, const causal_lm::KvCache& kv, int n_kv,
                                                     int n_batch, bool flash) {
    // A step carries no audio, so 1 stands in for n_audio_max to pass the positivity check.
    if (!batched_args_ok(ctx, kv, n_kv, 1, n_batch, flash)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite step(batched): invalid arg");
        return {};
    }
    return causal_lm::build_decoder_step_batched(ctx, decoder_view(w, hp), kv, n_kv, n_batch);
}

} // namespace transcribe::granite
