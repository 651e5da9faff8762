/*
 * Builds shared graph pieces for the audio-language decoders. splice_audio assembles the prompt's
 * embedding stream, with audio columns placed between a prefix and a suffix of token embeddings.
 * prefill_blocks runs that stream through every decoder block and the final norm, and records taps
 * at the first, middle and last blocks for debug dumps. build_step_graph checks its cache
 * arguments before it builds the one-token decoding step, and refuses bad input with a logged
 * message and an empty StepGraph.
 */
#include "blocks/audio_lm/decoder_graphs.h"

#include <cstdio>

#include "debug/debug_dump.h"
#include "debug/log.h"
#include "transcribe.h"

namespace transcribe::audio_lm {
namespace {

using debug::dump_point;


// A view of `n` token columns starting at `from`. It shares x's memory through the row stride
// nb[1], so nothing is copied until the concat.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
    return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], size_t(from) * x->nb[1]);
}

} // namespace

// Example: prefix=3, n_audio=5, suffix=2 takes emb columns 0..2, then the 5 audio columns, then
// emb columns 8..9. The placeholder columns 3..7 of emb are skipped, so emb must hold
// prefix+n_audio+suffix columns.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* emb, ggml_tensor* audio, int64_t prefix, int64_t n_audio,
                          int64_t suffix) {
    ggml_tensor* x = nullptr;
    // The first part present becomes x as it is; each later part is appended along dimension 1,
    // the token axis.
    auto join = [&](ggml_tensor* part) { x = x ? ggml_concat(ctx, x, part, 1) : part; };
    if (prefix > 0) join(columns(ctx, emb, 0, prefix));
    if (n_audio > 0) join(audio);
    if (suffix > 0) join(columns(ctx, emb, prefix + n_audio, suffix));
    // Views and concats are not contiguous, so one contiguous copy is made for the blocks that
    // follow.
    return ggml_cont(ctx, x);
}

ggml_tensor* prefill_blocks(ggml_context* ctx, ggml_cgraph* gf, const causal_lm::DecoderView& dec,
                            const causal_lm::KvCache& cache, ggml_tensor* x, int n_prompt, ggml_tensor* mask,
                            ggml_tensor* positions, bool flash, bool last_row_only, PrefillTaps& taps) {
    // mid is n_layers/2. For 5 layers the taps are blocks 0, 2 and 4; for 1 layer all three taps
    // are the same tensor.
    const int n_layers = int(dec.blocks.size()), mid = n_layers / 2;
    char name[64];
    for (int l = 0; l < n_layers; ++l) {
        causal_lm::BlockOpts opts;
        opts.flash = flash;
        // Only the final block may drop rows, because every earlier block must still produce all
        // n_prompt rows for the next block's attention and cache writes.
        opts.last_only = last_row_only && l == n_layers - 1;
        x = causal_lm::block_prefill(ctx, gf, x, dec.blocks[size_t(l)], dec.params, cache, l, n_prompt, mask,
                                     positions, opts);
        // A refusing block leaves the taps partly filled, and null reaches the caller.
        if (x == nullptr) return nullptr;
        if (l == 0 || l == mid || l == n_layers - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            dump_point(x, name);
        }
        if (l == 0) taps.block0_out = x;
        if (l == mid) taps.block_mid_out = x;
        if (l == n_layers - 1) taps.block_last_out = x;
    }
    // RMS norm with the model's epsilon, then scaled element-wise by the output norm weight.
    taps.out_before_head =
        dump_point(ggml_mul(ctx, ggml_rms_norm(ctx, x, dec.params.rms_eps), dec.output_norm), "dec.out_before_head");
    return taps.out_before_head;
}

causal_lm::StepGraph build_step_graph(ggml_context* ctx, const causal_lm::DecoderView& dec,
                                      const causal_lm::KvCache& cache, int max_n_kv, bool flash, const char* family) {
    // The checks run in order, and only the first failure is logged: bad arguments, an
    // uninitialised cache, then a step window wider than the cache.
    if (ctx == nullptr || max_n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: invalid arg (max_n_kv=%d)", family, max_n_kv);
        return {};
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: kv_cache not initialized", family);
        return {};
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, max_n_kv,
                cache.n_ctx);
        return {};
    }
    causal_lm::StepGraph g = causal_lm::build_decoder_step(ctx, dec, cache, max_n_kv, flash);
    if (g.graph == nullptr) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: ggml_new_graph_custom failed", family);
    else ggml_set_output(g.logits);
    return g;
}

} // namespace transcribe::audio_lm
