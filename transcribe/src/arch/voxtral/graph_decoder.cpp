// The language model: a whole prompt, one prompt chunk or one token against the K/V cache,
// and the batched forms, all over the shared causal-LM blocks. Audio embeddings take the
// place of the placeholder rows of the prompt.
#include <cstdio>

#include "arch/voxtral/graphs.h"
#include "blocks/audio_lm/decoder_graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::voxtral {
namespace {

using debug::dump_point;

using conformer::named;

constexpr int k_prefill_nodes = 16384;

// Creates a graph input of the given type and sizes, marks it as an input so its data is set
// before compute, and names it. One or two sizes give a 1-D or 2-D tensor; every other list is
// read as four sizes.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    const int64_t* d = ne.begin();
    ggml_tensor* t = nullptr;
    switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, d[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, d[0], d[1]); break;
    default: t = ggml_new_tensor_4d(ctx, type, d[0], d[1], d[2], d[3]); break;
    }
    ggml_set_input(t);
    return named(t, name);
}


// Copies the final row of x into its own contiguous tensor of shape [ne0, 1]. The view starts (ne1
// - 1) row strides in; for x with 10 rows that is 9 * nb1 bytes. ggml_cont turns the strided view
// into data that later matmuls and reshapes can use.
ggml_tensor* last_row(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(x->ne[1] - 1) * x->nb[1]));
}

// The cache counts as usable only when both the K and the V tensors exist.
bool cache_ready(const causal_lm::KvCache& cache) { return cache.k != nullptr && cache.v != nullptr; }

} // namespace

// Builds one graph over the whole prompt. It embeds the ids, splices the audio rows in, and runs
// every layer through the shared prefill blocks, which also fill the debug taps in g. It then
// projects one row to vocabulary logits. Every refusal leaves g.graph null, while the four counts
// are already recorded.
VoxtralPrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        const causal_lm::KvCache& cache, int n_prompt, int n_audio, int n_prefix,
                                        int n_suffix, bool use_flash, bool last_row_only) {
    VoxtralPrefillGraph g;
    g.n_prompt = n_prompt;
    g.n_audio = n_audio;
    g.n_prefix = n_prefix;
    g.n_suffix = n_suffix;
    // Unlike the chunked build, this one needs at least one audio row.
    if (n_audio <= 0 || n_prompt <= 0 || ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", n_prompt, n_audio);
        return g;
    }
    // The sum is taken in 64 bits so that large counts cannot wrap. For example, prefix 5 + audio
    // 375 + suffix 3 must equal n_prompt 383.
    if (n_prefix < 0 || n_suffix < 0 || int64_t(n_prefix) + n_audio + n_suffix != n_prompt) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)",
                n_prefix, n_audio, n_suffix, n_prompt);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    // The whole prompt is written to the cache in one pass, so it must fit in n_ctx rows.
    if (n_prompt > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", n_prompt,
                cache.n_ctx);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.ids = input(ctx, GGML_TYPE_I32, {n_prompt}, "dec.input_ids");
    g.audio = input(ctx, GGML_TYPE_F32, {H, n_audio}, "dec.enc_out");
    g.positions = input(ctx, GGML_TYPE_I32, {n_prompt}, "dec.positions");
    // The caller fills this square mask with one row per query and one column per key. Its
    // contents decide what each prompt row may attend to.
    g.mask = input(ctx, GGML_TYPE_F16, {n_prompt, n_prompt}, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, k_prefill_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return g;
    }
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    // Every prompt id is embedded, placeholder ids included. The spliced rows then take over from
    // the placeholders' embeddings.
    g.token_emb = dump_point(ggml_get_rows(ctx, w.token_embd, g.ids), "dec.token_emb");
    g.audio_injected = dump_point(audio_lm::splice_audio(ctx, g.token_emb, g.audio, n_prefix, n_audio, n_suffix),
                                  "dec.audio_injected");
    ggml_tensor* normed = audio_lm::prefill_blocks(ctx, g.graph, dec, cache, g.audio_injected, n_prompt, g.mask,
                                                   g.positions, use_flash, last_row_only, g);
    // A null result from the shared blocks means a layer could not be built. Clearing the graph
    // makes the build look refused to the caller.
    if (normed == nullptr) {
        g.graph = nullptr;
        return g;
    }
    // With last_row_only the blocks' output is used as is. Otherwise only the final prompt row is
    // kept, so the head produces logits for the token after the prompt.
    if (!last_row_only) normed = last_row(ctx, normed);
    // Reshaping to one dimension of dec_vocab_size values needs the head output to hold exactly
    // one row. logits and logits_raw name the same tensor.
    g.logits = g.logits_raw = dump_point(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, normed), hp.dec_vocab_size), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // These extra expands pull the tap tensors into the graph even though the logits do not depend
    // on all of them, so a debug run can read them.
    for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out,
                           g.out_before_head})
        ggml_build_forward_expand(g.graph, t);
    return g;
}

// Builds a graph for one slice of the prompt against rows already in the cache. Running the chunks
// in prompt order, with with_logits only on the last, fills the cache as a whole prefill would.
// kv_idx gives the cache row each chunk row is written to.
VoxtralPrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w,
                                                   const VoxtralHParams& hp, const causal_lm::KvCache& cache,
                                                   int n_chunk, int max_n_kv, int n_prefix, int n_audio, int n_suffix,
                                                   bool use_flash, bool with_logits) {
    VoxtralPrefillChunkGraph g;
    g.n_chunk = n_chunk;
    g.max_n_kv = max_n_kv;
    // The chunk's own rows are among the cache rows it attends to, so the key window can never be
    // smaller than the chunk.
    if (n_chunk <= 0 || ctx == nullptr || max_n_kv < n_chunk) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", n_chunk,
                max_n_kv);
        return g;
    }
    // A chunk may hold no audio, or nothing but audio. The three counts still have to add up to
    // n_chunk exactly.
    if (n_prefix < 0 || n_audio < 0 || n_suffix < 0 || int64_t(n_prefix) + n_audio + n_suffix != n_chunk) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_prefix,
                n_audio, n_suffix, n_chunk);
        return g;
    }
    if (!cache_ready(cache)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                cache.n_ctx);
        return g;
    }
    // A chunk made only of audio rows has no token ids. emb then stays null and splice_audio
    // receives only audio.
    if (n_prefix + n_suffix > 0) g.ids = input(ctx, GGML_TYPE_I32, {n_chunk}, "dec.chunk.input_ids");
    if (n_audio >= 1) g.audio = input(ctx, GGML_TYPE_F32, {hp.dec_hidden, n_audio}, "dec.chunk.enc_out");
    g.positions = input(ctx, GGML_TYPE_I32, {n_chunk}, "dec.chunk.positions");
    g.kv_idx = input(ctx, GGML_TYPE_I64, {n_chunk}, "dec.chunk.kv_idx");
    // Each of the n_chunk query rows gets a mask row over max_n_kv cache positions. The caller
    // sets which cached rows each query may see.
    g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, n_chunk}, "dec.chunk.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, k_prefill_nodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return g;
    }
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    ggml_tensor* emb = g.ids ? ggml_get_rows(ctx, w.token_embd, g.ids) : nullptr;
    ggml_tensor* x = audio_lm::splice_audio(ctx, emb, g.audio, n_prefix, n_audio, n_suffix);
    // Each layer is stepped over the chunk with the same window, mask, positions and cache
    // indices. Layer l writes into its own part of the cache.
    for (int l = 0; l < hp.dec_n_layers; ++l)
        x = causal_lm::block_step_n(ctx, g.graph, x, dec.blocks[size_t(l)], dec.params, cache, l, n_chunk, max_n_kv,
                                    g.mask, g.positions, g.kv_idx, use_flash);
    // Without logits the last layer's output becomes the graph's root, so that every layer's nodes
    // are still built.
    if (with_logits) {
        x = g.logits = dump_point(ggml_reshape_1d(ctx, causal_lm::decoder_head(ctx, dec, last_row(ctx, x)),
                                                  hp.dec_vocab_size),
                                  "dec.logits_raw");
        ggml_set_output(x);
    }
    ggml_build_forward_expand(g.graph, x);
    return g;
}

// Single-token decoding is wholly the shared audio-LM step graph. The family tag is passed along
// with it.
VoxtralStepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                  const causal_lm::KvCache& cache, int max_n_kv, bool use_flash) {
    return audio_lm::build_step_graph(ctx, decoder_view(w, hp), cache, max_n_kv, use_flash, k_family);
}

// Builds a padded prefill for n_batch utterances at once. It needs flash attention and a cache
// built with the same batch size. n_audio_max is validated and stored in g, but it is not passed
// to the shared builder.
VoxtralBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                       const VoxtralHParams& hp, const causal_lm::KvCache& cache,
                                                       int n_max, int n_audio_max, int n_batch, bool use_flash) {
    VoxtralBatchedPrefillGraph g;
    g.n_max = n_max;
    g.n_audio_max = n_audio_max;
    g.n_batch = n_batch;
    if (!use_flash || ctx == nullptr || n_max <= 0 || n_audio_max <= 0 || n_batch <= 0 || cache.k == nullptr ||
        cache.n_batch != n_batch || n_max > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral prefill(batched): invalid arg");
        return g;
    }
    // Only the base part of g is overwritten. n_max, n_audio_max and n_batch, set above, survive
    // the assignment.
    static_cast<causal_lm::PrefillBatchedGraph&>(g) =
        causal_lm::build_decoder_prefill_batched(ctx, decoder_view(w, hp), cache, n_max, n_batch);
    // A null graph while failed_block is still negative is logged here as a failure to create the
    // graph. A non-negative failed_block is not logged here.
    if (g.graph == nullptr && g.failed_block < 0)
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
    return g;
}

// This is the batched one-token step. It has the same preconditions as the batched prefill and the
// same way of reporting a failed graph.
VoxtralBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                 const causal_lm::KvCache& cache, int max_n_kv, int n_batch,
                                                 bool use_flash) {
    VoxtralBatchedStepGraph g;
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    if (!use_flash || ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 || cache.k == nullptr ||
        cache.n_batch != n_batch || max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral step(batched): invalid arg");
        return g;
    }
    static_cast<causal_lm::StepBatchedGraph&>(g) =
        causal_lm::build_decoder_step_batched(ctx, decoder_view(w, hp), cache, max_n_kv, n_batch);
    if (g.graph == nullptr && g.failed_block < 0)
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
    return g;
}

} // namespace transcribe::voxtral
