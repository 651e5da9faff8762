// The decoder graphs of a batch: one padded prefill of every utterance's prompt, and one step
// that advances every utterance by a token. Both need flash attention.
#include <string>

#include "arch/funasr_nano/decoder_parts.h"
#include "blocks/graph_ops.h"
#include "arch/funasr_nano/funasr_model.h"
#include "blocks/conv.h"
#include "debug/log.h"

namespace transcribe::funasr_nano {
namespace {

// Final norm, tied head and arg-max of [hidden, U] rows.
void finish(ggml_context* ctx, const FunAsrNanoWeights& w, const DecoderHParams& d, ggml_tensor* x,
            ggml_tensor*& logits, ggml_tensor*& argmax) {
    // Each column in x is one utterance. The argmax picks the top token per column, giving one id
    // per row of the batch.
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.rms_norm_eps), w.output_norm);
    logits = conformer::mul_mat_acc(ctx, w.token_embd, x);
    argmax = ggml_argmax(ctx, logits);
    // Only the argmax is marked as an output; the logits tensor is returned but not marked.
    ggml_set_output(argmax);
}

bool cache_fits(const causal_lm::KvCache& cache, int n_batch, int n) {
    // The cache must be allocated for exactly n_batch streams and hold at least n positions.
    return cache.k != nullptr && cache.n_batch == n_batch && cache.n_ctx >= n;
}

} // namespace

FunAsrNanoBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                          const FunAsrNanoHParams& hp, const causal_lm::KvCache& cache,
                                                          int n_tokens, int n_audio_max, int n_batch, bool flash) {
    FunAsrNanoBatchedPrefillGraph g;
    // Every failure returns an empty struct with a null graph. Flash attention is required, so
    // flash=false is refused here.
    if (!flash || ctx == nullptr || n_tokens <= 0 || n_audio_max <= 0 || n_batch <= 0 ||
        !cache_fits(cache, n_batch, n_tokens)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano prefill(batched): invalid arg");
        return g;
    }
    const DecoderHParams& d = hp.decoder;
    // All prompts are padded to n_tokens and stacked; 120 tokens times 4 utterances give 480 rows.
    const int64_t rows = int64_t(n_tokens) * n_batch;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    // This failure and the null-layer one at the end return no graph and log nothing.
    if (gf == nullptr) return g;
    g.ids = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, n_tokens, n_batch), "dec.b.input_ids");
    g.audio = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.hidden_size, rows), "dec.b.audio_in");
    g.keep = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, rows), "dec.b.keep");
    g.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), "dec.b.positions");
    g.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_tokens, rows), "dec.b.attn_mask");
    g.kv_rows = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, rows), "dec.b.kv_rows");
    g.last_rows = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n_batch), "dec.b.last_rows");
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, rows));
    // Each row is its token embedding times keep, plus its audio row. A keep of 0 with an audio
    // row yields the audio alone; a keep of 1 with a zero audio row yields the token embedding.
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, g.keep), g.audio);
    const causal_lm::BlockParams params = block_params(d);
    // The loop stops at the first layer that returns null.
    for (int l = 0; l < d.n_layers && x; ++l)
        x = causal_lm::block_prefill_batched(ctx, gf, x, block_view(w.layers[size_t(l)]), params, cache, l, n_tokens,
                                             n_batch, g.mask, g.positions, g.kv_rows, true);
    if (x == nullptr) return g;
    // Views the rows as [hidden, n_tokens, n_batch] and gathers one row per utterance at the index
    // in last_rows. Because prompts are padded, each utterance's last real row can differ.
    x = ggml_get_rows(ctx, ggml_reshape_3d(ctx, x, d.hidden_size, n_tokens, n_batch), g.last_rows);
    finish(ctx, w, d, ggml_reshape_2d(ctx, x, d.hidden_size, n_batch), g.logits, g.argmax);
    ggml_build_forward_expand(gf, g.argmax);
    // The graph and sizes are set only after the whole graph is built, so a non-null graph means
    // it is complete.
    g.graph = gf;
    g.n_tokens = n_tokens;
    g.n_audio_max = n_audio_max;
    g.n_batch = n_batch;
    return g;
}

FunAsrNanoBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                    const FunAsrNanoHParams& hp, const causal_lm::KvCache& cache,
                                                    int n_kv, int n_batch, bool flash) {
    FunAsrNanoBatchedStepGraph g;
    if (!flash || ctx == nullptr || n_kv <= 0 || n_batch <= 0 || !cache_fits(cache, n_batch, n_kv)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "funasr_nano step(batched): invalid arg");
        return g;
    }
    const DecoderHParams& d = hp.decoder;
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) return g;
    g.io.tokens = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.b.input_ids");
    g.io.positions = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.b.positions");
    g.io.kv_rows = blocks::named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n_batch), "step.b.kv_rows");
    g.io.mask = blocks::named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, n_batch), "step.b.mask");
    // Each column holds one utterance's current token. kv_rows gives the cache row to write per
    // utterance, and each mask row covers that utterance's n_kv cached positions.
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.io.tokens);
    const causal_lm::BlockParams params = block_params(d);
    for (int l = 0; l < d.n_layers && x; ++l)
        x = causal_lm::block_step_batched(ctx, gf, x, block_view(w.layers[size_t(l)]), params, cache, l, n_kv, n_batch,
                                          g.io.mask, g.io.positions, g.io.kv_rows, true);
    if (x == nullptr) return g;
    // The argmax ids become io.out_tokens, which the next step can feed back as io.tokens.
    finish(ctx, w, d, x, g.logits, g.io.out_tokens);
    ggml_build_forward_expand(gf, g.io.out_tokens);
    g.io.graph = gf;
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    return g;
}

} // namespace transcribe::funasr_nano
