// canary_qwen graphs: the shared FastConformer with a projection into the decoder's width,
// and the language model over the shared causal-LM blocks (per-head query/key norms, output
// head tied to the token embedding).
#include <cstdio>

#include "arch/canary_qwen/graphs.h"
#include "blocks/audio_lm/decoder_graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::canary_qwen {
namespace {

using debug::dump_point;

using conformer::named;

// Makes a 1-D tensor when n1 is 0 or less and a 2-D one otherwise, flags it as a graph input so
// the caller can upload into it once the graph is allocated, and names it so it can be found by
// name and dumped.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_input(t);
    return named(t, name);
}


// Bundles the token embedding, the final norm, the decoder blocks and the attention geometry into
// the view the shared causal-LM builders take. Each builder below calls it afresh instead of
// keeping one.
causal_lm::DecoderView decoder_view(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
    return audio_lm::decoder_view(
        w.token_embd, w.output_norm, w.dec_blocks,
        {hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_positions, hp.dec_rms_eps, hp.dec_rope_theta});
}

// The batched graphs share the cache slot layout: one slot per utterance, at least `need` rows.
bool batched_cache_fits(const causal_lm::KvCache& cache, int n_batch, int need) {
    // A null key tensor means the cache was never allocated. The slot count must match n_batch
    // exactly, while the row count only needs to reach `need`.
    return cache.k != nullptr && cache.n_batch == n_batch && cache.n_ctx >= need;
}

} // namespace

// Failure is reported through a null `graph`, and the caller must check it before use. The
// geometry check repeats the one made at load time, so a graph is never built for a layout the
// subsampling does not support.
CanaryQwenEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           int n_mel_frames, bool use_flash, const char* backend_name) {
    CanaryQwenEncoderGraph g;
    if (ctx == nullptr || n_mel_frames < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void*>(ctx), n_mel_frames);
        return g;
    }
    if (hp.encoder.subsampling_factor != 8 || hp.fe.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                hp.encoder.subsampling_factor, hp.fe.num_mels);
        return g;
    }
    fastconformer::EncoderOptions opt;
    opt.n_mels = hp.fe.num_mels;
    opt.backend_name = backend_name;
    opt.family = k_family;
    opt.flash = use_flash ? 1 : 0;
    // Subsampling and then the conformer blocks; either can return null, which leaves `graph`
    // unset.
    ggml_tensor* x = fastconformer::build_subsampling(ctx, w.enc, hp.encoder, n_mel_frames, opt, g.enc);
    if (x == nullptr) return g;
    x = fastconformer::build_blocks(ctx, w.enc, hp.encoder, x, opt, g.enc);
    if (x == nullptr) return g;
    // Collapses x to 2-D as {D, T'}, one column per encoder frame, which the projection below
    // needs.
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    // "enc.final" holds the last output channel by channel, ne {T', D}: a transposed copy.
    g.enc.enc_final = dump_point(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    // Projects every frame from the encoder width to the decoder width and adds the bias. This
    // gives the rows that are spliced into the prompt embeddings.
    g.output = dump_point(ggml_add(ctx, ggml_mul_mat(ctx, w.proj_w, x), w.proj_b), "perception.proj.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return g;
    }
    // Expanding the output pulls in the whole encoder. The transposed "enc.final" copy is a side
    // branch off x that the output does not depend on, so it has to be expanded on its own or it
    // would never be computed.
    ggml_build_forward_expand(g.graph, g.output);
    if (g.enc.enc_final) ggml_build_forward_expand(g.graph, g.enc.enc_final);
    return g;
}

CanaryQwenPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           const causal_lm::KvCache& cache, int n_prompt, int n_audio, int n_prefix,
                                           int n_suffix, bool use_flash, bool last_row_only) {
    CanaryQwenPrefillGraph g;
    // The counts are stored before validation, so a caller can log them even when the build fails.
    g.n_prompt = n_prompt;
    g.n_audio = n_audio;
    g.n_prefix = n_prefix;
    g.n_suffix = n_suffix;
    if (n_audio < 0 || n_prompt < 1 || ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", n_prompt,
                n_audio);
        return g;
    }
    // The sum is taken in 64 bits so it cannot overflow. For example, prefix 5 + audio 100 +
    // suffix 6 must equal a prompt of 111.
    if (n_prefix < 0 || n_suffix < 0 || int64_t(n_prefix) + n_audio + n_suffix != n_prompt) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                n_prefix, n_audio, n_suffix, n_prompt);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return g;
    }
    // Every prompt row is written into the cache during prefill, so the prompt cannot be longer
    // than the cache's rows.
    if (n_prompt > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", n_prompt,
                cache.n_ctx);
        return g;
    }
    // The inputs are ids {T}, the audio rows {hidden, n_audio} (only when there is audio),
    // positions {T} and an F16 causal mask {T, T}. The caller fills all of them after allocation.
    g.ids = input(ctx, GGML_TYPE_I32, n_prompt, 0, "dec.input_ids");
    if (n_audio > 0) g.audio = input(ctx, GGML_TYPE_F32, hp.dec_hidden, n_audio, "dec.audio_in");
    g.positions = input(ctx, GGML_TYPE_I32, n_prompt, 0, "dec.positions");
    g.mask = input(ctx, GGML_TYPE_F16, n_prompt, n_prompt, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
        return g;
    }
    const causal_lm::DecoderView dec = decoder_view(w, hp);
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, g.ids);
    // Every id is embedded, and the audio rows are then combined with it using the prefix, audio
    // and suffix lengths. With no audio the embeddings pass through unchanged.
    ggml_tensor* x = n_audio > 0 ? audio_lm::splice_audio(ctx, emb, g.audio, n_prefix, n_audio, n_suffix) : emb;
    g.audio_injected = dump_point(x, "dec.audio_injected");
    // Runs all decoder blocks over the prompt, writes keys and values into the cache, and fills
    // the debug taps in the PrefillTaps base of g. It returns the final-norm output.
    ggml_tensor* normed = audio_lm::prefill_blocks(ctx, g.graph, dec, cache, x, n_prompt, g.mask, g.positions,
                                                   use_flash, last_row_only, g);
    if (normed == nullptr) {
        // A null graph is how the caller detects the failure.
        g.graph = nullptr;
        return g;
    }
    // Each tap once: with one or two blocks the middle one is also the first or the last.
    if (g.block_mid_out == g.block0_out) g.block_mid_out = nullptr;
    if (g.block_last_out == g.block0_out || g.block_last_out == g.block_mid_out) g.block_last_out = nullptr;
    // When every row is kept, only the last row's hidden state is cut out, at byte offset
    // (rows-1)*nb1, and made contiguous. For example, with 111 rows this is row 110. The 1-D
    // reshape below expects a single row.
    if (!last_row_only)
        normed = ggml_cont(ctx, ggml_view_2d(ctx, normed, normed->ne[0], 1, normed->nb[1],
                                             size_t(normed->ne[1] - 1) * normed->nb[1]));
    // Tied head: the token-embedding matrix scores the last hidden state against every vocabulary
    // row, which gives the logits for the first generated token.
    g.logits = dump_point(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, normed), hp.dec_vocab_size),
                          "dec.logits_raw.gen0");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // The taps are expanded so they are computed even when the logits do not depend on them. Null
    // taps, including the de-duplicated ones, are skipped.
    for (ggml_tensor* t : {g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out, g.out_before_head})
        if (t) ggml_build_forward_expand(g.graph, t);
    return g;
}

CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                     const causal_lm::KvCache& cache, int max_n_kv, bool use_flash) {
    // The family tag is passed through to the shared builder. The step graph computes the arg-max
    // inside the graph.
    return audio_lm::build_step_graph(ctx, decoder_view(w, hp), cache, max_n_kv, use_flash, k_family);
}

CanaryQwenBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                          int n_prompt, int n_audio_max, int n_batch, bool use_flash) {
    CanaryQwenBatchedPrefillGraph g;
    g.n_prompt = n_prompt;
    g.n_audio_max = n_audio_max;
    g.n_batch = n_batch;
    // The batched graphs are built only with flash attention enabled and a cache whose slots match
    // the batch.
    if (!use_flash || ctx == nullptr || n_prompt < 1 || n_audio_max < 1 || n_batch < 1 ||
        !batched_cache_fits(cache, n_batch, n_prompt)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen prefill(batched): invalid arg");
        return g;
    }
    // Only the shared base part is assigned, so n_prompt, n_audio_max and n_batch set above stay
    // as they are. The shared builder takes just the prompt length and the batch size.
    static_cast<causal_lm::PrefillBatchedGraph&>(g) =
        causal_lm::build_decoder_prefill_batched(ctx, decoder_view(w, hp), cache, n_prompt, n_batch);
    return g;
}

CanaryQwenBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                    int max_n_kv, int n_batch, bool use_flash) {
    CanaryQwenBatchedStepGraph g;
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    // Every slot must hold at least max_n_kv rows, because each step attends over that many rows
    // per utterance.
    if (!use_flash || ctx == nullptr || max_n_kv < 1 || n_batch < 1 || !batched_cache_fits(cache, n_batch, max_n_kv)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen step(batched): invalid arg");
        return g;
    }
    // The same base-part assignment as the batched prefill; max_n_kv and n_batch set above are
    // kept.
    static_cast<causal_lm::StepBatchedGraph&>(g) =
        causal_lm::build_decoder_step_batched(ctx, decoder_view(w, hp), cache, max_n_kv, n_batch);
    return g;
}

} // namespace transcribe::canary_qwen
