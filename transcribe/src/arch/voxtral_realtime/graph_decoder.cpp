// The time-conditioned language model: every position adds its audio token to the embedding
// of the token fed there; the feed-forward norm of each layer comes from the ada scales.
#include <cstdio>

#include "arch/voxtral_realtime/graphs.h"
#include "blocks/audio_lm/decoder_graphs.h"
#include "blocks/causal_lm_decoder.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::voxtral_realtime {
namespace {

using debug::dump_point;

using conformer::named;

// Node capacity given to ggml_new_graph_custom for the prefill graph. Every decoder layer adds its
// own operations to the graph, so a deeper model needs this raised, or graph building runs out of
// slots.
constexpr int k_prefill_nodes = 16384;
constexpr int k_step_nodes = 8192;

// Makes a 1-D tensor when n1 is zero or negative and a 2-D tensor otherwise. It is flagged as a
// graph input and named so the caller can find it and fill it before compute.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_input(t);
    return named(t, name);
}


// Copies the decoder's attention geometry, norm epsilon and rotary settings into the shared block
// parameters. The prefill path reaches it through decoder_view and the rows path calls it
// directly, so both paths run every layer with the same settings.
causal_lm::BlockParams block_params(const HParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_positions;
    p.rms_eps = hp.dec_rms_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

// Layer l's tensors; its feed-forward norm is row l of the ada scales when there are any.
causal_lm::BlockView block_view(ggml_context* ctx, const Weights& w, ggml_tensor* ada, int l) {
    const DecBlock& b = w.dec_blocks[size_t(l)];
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    // The ada path views row l without copying, at byte offset l * nb[1]. For example, layer 3
    // reads the ne[0] values that start at 3 * nb[1]. With no ada tensor, the stored per-layer
    // norm weight is used. The view lives in ctx, so it must be made in the same context as the
    // graph that uses it.
    v.ffn_norm = ada ? ggml_view_1d(ctx, ada, ada->ne[0], size_t(l) * ada->nb[1]) : b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.ffn_gate_up = b.gate_up;
    v.ffn_down = b.down;
    return v;
}

// RMS-normalises each column, then scales it elementwise by output_norm. Only the rows graph uses
// this; prefill takes its pre-head output from prefill_blocks.
ggml_tensor* final_norm(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.output_norm);
}

// Builds one BlockView per layer in layer order, so blocks[l] pairs with cache layer l. The
// embedding table and output norm are shared by all paths that take this view.
causal_lm::DecoderView decoder_view(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* ada) {
    causal_lm::DecoderView d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.params = block_params(hp);
    for (int l = 0; l < hp.dec_n_layers; ++l) d.blocks.push_back(block_view(ctx, w, ada, l));
    return d;
}

// Both K and V storage must exist. Every builder checks this before creating any tensor.
bool cache_ready(const causal_lm::KvCache& c) { return c.k != nullptr && c.v != nullptr; }

} // namespace

PrefillBuild build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const causal_lm::KvCache& cache, ggml_tensor* ada, int n_prompt, bool flash,
                                 bool all_logits) {
    PrefillBuild g;
    g.n_prompt = n_prompt;
    // The cache must hold the whole prompt. For example, n_ctx 512 with a 600-token prompt is
    // rejected before any tensor is created.
    if (ctx == nullptr || n_prompt <= 0 || !cache_ready(cache) || cache.n_ctx < n_prompt) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", n_prompt);
        return g;
    }
    g.ids = input(ctx, GGML_TYPE_I32, n_prompt, 0, "dec.input_ids");
    g.audio = input(ctx, GGML_TYPE_F32, hp.dec_hidden, n_prompt, "dec.audio_in");
    g.positions = input(ctx, GGML_TYPE_I32, n_prompt, 0, "dec.positions");
    // The key axis is n_prompt long, so each prompt row attends only over the prompt positions
    // written in this same pass.
    g.mask = input(ctx, GGML_TYPE_F16, n_prompt, n_prompt, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, k_prefill_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return g;
    }
    g.token_emb = dump_point(ggml_get_rows(ctx, w.token_embd, g.ids), "dec.token_emb");
    // Elementwise sum of two [dec_hidden, n_prompt] tensors. The caller must supply one audio row
    // for every prompt position.
    g.audio_injected = dump_point(ggml_add(ctx, g.token_emb, g.audio), "dec.audio_injected");
    // prefill_blocks fills the block dump fields and out_before_head in g. Its null result means a
    // layer failed, and clearing graph is how that failure reaches the caller.
    if (audio_lm::prefill_blocks(ctx, g.graph, decoder_view(ctx, w, hp, ada), cache, g.audio_injected, n_prompt,
                                 g.mask, g.positions, flash, false, g) == nullptr) {
        g.graph = nullptr;
        return g;
    }
    // The token embedding doubles as the output head. all_logits gives [vocab, n_prompt].
    // Otherwise only the last column is scored: its byte offset is (n_prompt - 1) * nb[1], so a
    // 5-token prompt reads column 4.
    if (all_logits) {
        g.logits = g.logits_all = named(ggml_mul_mat(ctx, w.token_embd, g.out_before_head), "dec.logits_all");
    } else {
        ggml_tensor* last = ggml_view_1d(ctx, g.out_before_head, hp.dec_hidden,
                                         size_t(n_prompt - 1) * g.out_before_head->nb[1]);
        g.logits = named(ggml_mul_mat(ctx, w.token_embd, last), "dec.logits_raw");
    }
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // Adds the intermediate dump tensors to the graph as well, so each one is computed as a node
    // and can be inspected after the run.
    for (ggml_tensor* t :
         {g.token_emb, g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out, g.out_before_head})
        ggml_build_forward_expand(g.graph, t);
    return g;
}

namespace {

// Shared by the one-row step and the many-row verify pass.
StepBuild build_rows_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada, int n_rows, int n_kv, bool flash, const char* prefix) {
    StepBuild g;
    g.rows = n_rows;
    g.n_kv = n_kv;
    // Every nm call rewrites this one buffer, so each name must be used before nm is called again.
    char name[64];
    auto nm = [&](const char* leaf) {
        std::snprintf(name, sizeof name, "%s.%s", prefix, leaf);
        return name;
    };
    // A single row selects the one-token block step and singular input names. More rows select
    // block_step_n and plural names under the same prefix.
    const bool one = n_rows == 1;
    g.ids = input(ctx, GGML_TYPE_I32, n_rows, 0, nm(one ? "input_id" : "input_ids"));
    g.audio = input(ctx, GGML_TYPE_F32, hp.dec_hidden, n_rows, nm(one ? "audio_in" : "audio"));
    g.positions = input(ctx, GGML_TYPE_I32, n_rows, 0, nm(one ? "position" : "positions"));
    // kv_idx gives, for each row, the cache slot that receives its K/V. The mask is [n_kv,
    // n_rows]: each row sees n_kv cache slots.
    g.kv_idx = input(ctx, GGML_TYPE_I64, n_rows, 0, nm("kv_idx"));
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, n_rows, nm("mask"));
    g.graph = ggml_new_graph_custom(ctx, k_step_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime %s: graph alloc failed", prefix);
        return g;
    }
    // Adds the audio the same way as prefill: each row's audio vector is added to its token
    // embedding before the first layer.
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.ids), g.audio);
    const causal_lm::BlockParams params = block_params(hp);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const causal_lm::BlockView v = block_view(ctx, w, ada, l);
        x = one ? causal_lm::block_step(ctx, g.graph, x, v, params, cache, l, n_kv, g.mask, g.positions, g.kv_idx,
                                        flash)
                : causal_lm::block_step_n(ctx, g.graph, x, v, params, cache, l, n_rows, n_kv, g.mask, g.positions,
                                          g.kv_idx, flash);
    }
    g.logits = named(ggml_mul_mat(ctx, w.token_embd, final_norm(ctx, w, hp, x)), nm("logits"));
    // With one row, the logits become a plain [vocab] vector and argmax yields one token id. With
    // n rows, argmax gives one id per row.
    if (one) g.logits = ggml_reshape_1d(ctx, g.logits, hp.dec_vocab_size);
    g.argmax = named(ggml_argmax(ctx, g.logits), nm("argmax"));
    // Both tensors are marked as outputs so the logits stay readable next to argmax. Only argmax
    // is expanded because the logits are its ancestor.
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

} // namespace

StepBuild build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada, int n_kv, bool flash) {
    // n_kv is how many cache slots the step attends over, so it must be positive and fit within
    // cache.n_ctx. A default StepBuild is returned otherwise.
    if (ctx == nullptr || n_kv <= 0 || !cache_ready(cache) || cache.n_ctx < n_kv) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
        return {};
    }
    return build_rows_graph(ctx, w, hp, cache, ada, 1, n_kv, flash, "step");
}

VerifyBuild build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const causal_lm::KvCache& cache, ggml_tensor* ada, int n_rows, int n_kv, bool flash) {
    // Same checks as the step, plus a positive row count. The rows graph is built with the
    // "verify" prefix and the multi-row block path.
    if (ctx == nullptr || n_rows <= 0 || n_kv <= 0 || !cache_ready(cache) || cache.n_ctx < n_kv) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", n_rows,
                n_kv);
        return {};
    }
    return build_rows_graph(ctx, w, hp, cache, ada, n_rows, n_kv, flash, "verify");
}

namespace {

// The cache's batch dimension must equal n_batch exactly. n_ctx must cover n_rows, which is the
// prompt length for prefill and n_kv for the step.
bool batched_cache_ready(const causal_lm::KvCache& c, int n_batch, int n_rows) {
    return cache_ready(c) && c.n_batch == n_batch && c.n_ctx >= n_rows;
}

} // namespace

PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada, int n_prompt,
                                                int n_batch, bool flash) {
    PrefillBuildBatched g;
    g.n_prompt = n_prompt;
    g.n_batch = n_batch;
    // The batched builders accept only the flash-attention path; flash false is rejected like a
    // bad argument.
    if (!flash || ctx == nullptr || n_prompt <= 0 || n_batch <= 0 || !batched_cache_ready(cache, n_batch, n_prompt)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)",
                n_prompt, n_batch);
        return g;
    }
    // Every position adds its audio row to its token's embedding: the keep mask stays all ones.
    causal_lm::PrefillBatchedGraph d =
        causal_lm::build_decoder_prefill_batched(ctx, decoder_view(ctx, w, hp, ada), cache, n_prompt, n_batch);
    // A null graph counts as an allocation failure only when failed_block is negative. Otherwise g
    // is still filled, with a null graph.
    if (d.input_ids == nullptr || (d.graph == nullptr && d.failed_block < 0)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return g;
    }
    // Renames the shared builder's tensors under this model's dec.batched prefix. The keep mask
    // and logits are passed through unnamed.
    g.ids = named(d.input_ids, "dec.batched.input_ids");
    g.audio = named(d.audio_dense, "dec.batched.audio_dense");
    g.keep = d.keep_mask;
    g.positions = named(d.positions, "dec.batched.positions");
    g.mask = named(d.mask, "dec.batched.mask");
    g.kv_idx = named(d.kv_idx, "dec.batched.kv_idx");
    g.last_idx = named(d.last_idx, "dec.batched.last_idx");
    g.argmax = named(d.argmax, "dec.batched.argmax");
    g.logits = d.logits;
    g.graph = d.graph;
    return g;
}

StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada, int n_kv, int n_batch,
                                          bool flash) {
    StepBuildBatched g;
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    if (!flash || ctx == nullptr || n_kv <= 0 || n_batch <= 0 || !batched_cache_ready(cache, n_batch, n_kv)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)",
                n_kv, n_batch);
        return g;
    }
    causal_lm::StepBatchedAudioGraph d =
        causal_lm::build_decoder_step_batched_audio(ctx, decoder_view(ctx, w, hp, ada), cache, n_kv, n_batch);
    if (d.input_ids == nullptr || (d.graph == nullptr && d.failed_block < 0)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return g;
    }
    // Same pattern as batched prefill: tensors from the shared audio step builder are renamed
    // under step.batched, and logits and graph are passed through as they are.
    g.ids = named(d.input_ids, "step.batched.input_ids");
    g.audio = named(d.audio_in, "step.batched.audio_in");
    g.positions = named(d.position, "step.batched.position");
    g.kv_idx = named(d.kv_idx, "step.batched.kv_idx");
    g.mask = named(d.mask, "step.batched.mask");
    g.argmax = named(d.argmax, "step.batched.argmax");
    g.logits = d.logits;
    g.graph = d.graph;
    return g;
}

} // namespace transcribe::voxtral_realtime
