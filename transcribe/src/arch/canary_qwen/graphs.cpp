// canary_qwen graphs: the shared FastConformer with a projection into the decoder's width,
// and the language model over the shared causal-LM blocks (per-head query/key norms, output
// head tied to the token embedding).
#include <cstdio>

#include "arch/canary_qwen/graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::canary_qwen {
namespace {

using conformer::named;

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_input(t);
    return named(t, name);
}

ggml_tensor* dump_point(ggml_tensor* t, const char* name) {
    named(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

ggml_tensor* rows_of(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
    return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], size_t(from) * x->nb[1]);
}

causal_lm::BlockParams block_params(const CanaryQwenHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_positions;
    p.rms_eps = hp.dec_rms_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

causal_lm::BlockView block_view(const CanaryQwenWeights& w, int layer) {
    const DecBlockSlots& b = w.dec_blocks[size_t(layer)];
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.q_norm = b.q_norm;
    v.k_norm = b.k_norm;
    v.ffn_gate_up = b.gate_up;
    v.ffn_down = b.down;
    return v;
}

causal_lm::DecoderView decoder_view(const CanaryQwenWeights& w, const CanaryQwenHParams& hp) {
    causal_lm::DecoderView d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.params = block_params(hp);
    for (int l = 0; l < hp.dec_n_layers; ++l) d.blocks.push_back(block_view(w, l));
    return d;
}

// The batched graphs share the cache slot layout: one slot per utterance, at least `need` rows.
bool batched_cache_fits(const causal_lm::KvCache& cache, int n_batch, int need) {
    return cache.k != nullptr && cache.n_batch == n_batch && cache.n_ctx >= need;
}

// Final norm and the tied vocabulary head over x [H, n] -> [V, n].
ggml_tensor* head(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp, ggml_tensor* x) {
    return ggml_mul_mat(ctx, w.token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.output_norm));
}

} // namespace

CanaryQwenEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           int n_mel_frames, const char* backend_name) {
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
    ggml_tensor* x = fastconformer::build_subsampling(ctx, w.enc, hp.encoder, n_mel_frames, opt, g.enc);
    if (x == nullptr) return g;
    x = fastconformer::build_blocks(ctx, w.enc, hp.encoder, x, opt, g.enc);
    if (x == nullptr) return g;
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
    g.output = dump_point(ggml_add(ctx, ggml_mul_mat(ctx, w.proj_w, x), w.proj_b), "perception.proj.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    if (g.enc.enc_final) ggml_build_forward_expand(g.graph, g.enc.enc_final);
    return g;
}

CanaryQwenPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           const causal_lm::KvCache& cache, int n_prompt, int n_audio, int n_prefix,
                                           int n_suffix, bool use_flash, bool last_row_only) {
    CanaryQwenPrefillGraph g;
    g.n_prompt = n_prompt;
    g.n_audio = n_audio;
    g.n_prefix = n_prefix;
    g.n_suffix = n_suffix;
    if (n_audio < 0 || n_prompt < 1 || ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", n_prompt,
                n_audio);
        return g;
    }
    if (n_prefix < 0 || n_suffix < 0 || int64_t(n_prefix) + n_audio + n_suffix != n_prompt) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                n_prefix, n_audio, n_suffix, n_prompt);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return g;
    }
    if (n_prompt > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", n_prompt,
                cache.n_ctx);
        return g;
    }
    g.ids = input(ctx, GGML_TYPE_I32, n_prompt, 0, "dec.input_ids");
    if (n_audio > 0) g.audio = input(ctx, GGML_TYPE_F32, hp.dec_hidden, n_audio, "dec.audio_in");
    g.positions = input(ctx, GGML_TYPE_I32, n_prompt, 0, "dec.positions");
    g.mask = input(ctx, GGML_TYPE_F16, n_prompt, n_prompt, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, g.ids);
    ggml_tensor* x = emb;
    if (n_audio > 0) {
        x = nullptr;
        auto join = [&](ggml_tensor* part) { x = x ? ggml_concat(ctx, x, part, 1) : part; };
        if (n_prefix > 0) join(rows_of(ctx, emb, 0, n_prefix));
        join(g.audio);
        if (n_suffix > 0) join(rows_of(ctx, emb, n_prefix + n_audio, n_suffix));
        x = ggml_cont(ctx, x);
    }
    g.audio_injected = dump_point(x, "dec.audio_injected");
    const causal_lm::BlockParams params = block_params(hp);
    const int n_layers = hp.dec_n_layers, mid = n_layers / 2;
    char name[64];
    for (int l = 0; l < n_layers; ++l) {
        causal_lm::BlockOpts opts;
        opts.flash = use_flash;
        opts.last_only = last_row_only && l == n_layers - 1;
        x = causal_lm::block_prefill(ctx, g.graph, x, block_view(w, l), params, cache, l, n_prompt, g.mask,
                                     g.positions, opts);
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
        if (l == 0 || l == mid || l == n_layers - 1) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            dump_point(x, name);
        }
        // With two blocks the middle one is also the last; it is kept as the middle one.
        if (l == 0) g.block0_out = x;
        else if (l == mid) g.block_mid_out = x;
        else if (l == n_layers - 1) g.block_last_out = x;
    }
    ggml_tensor* normed =
        dump_point(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_eps), w.output_norm), "dec.out_before_head");
    g.out_before_head = normed;
    if (!last_row_only) normed = ggml_cont(ctx, rows_of(ctx, normed, normed->ne[1] - 1, 1));
    g.logits = dump_point(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, normed), hp.dec_vocab_size),
                          "dec.logits_raw.gen0");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    for (ggml_tensor* t : {g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out, g.out_before_head})
        if (t) ggml_build_forward_expand(g.graph, t);
    return g;
}

CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                     const causal_lm::KvCache& cache, int max_n_kv, bool use_flash) {
    CanaryQwenStepGraph g;
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen step: kv_cache not initialized");
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                cache.n_ctx);
        return g;
    }
    g.id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.id);
    const causal_lm::BlockParams params = block_params(hp);
    for (int l = 0; l < hp.dec_n_layers && x; ++l)
        x = causal_lm::block_step(ctx, g.graph, x, block_view(w, l), params, cache, l, max_n_kv, g.mask, g.position,
                                  g.kv_idx, use_flash);
    if (x == nullptr) {
        g.graph = nullptr;
        return g;
    }
    g.logits = named(ggml_reshape_1d(ctx, head(ctx, w, hp, x), hp.dec_vocab_size), "step.logits");
    ggml_set_output(g.logits);
    g.argmax = named(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

CanaryQwenBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                          int n_prompt, int n_audio_max, int n_batch, bool use_flash) {
    CanaryQwenBatchedPrefillGraph g;
    g.n_prompt = n_prompt;
    g.n_audio_max = n_audio_max;
    g.n_batch = n_batch;
    if (!use_flash || ctx == nullptr || n_prompt < 1 || n_audio_max < 1 || n_batch < 1 ||
        !batched_cache_fits(cache, n_batch, n_prompt)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen prefill(batched): invalid arg");
        return g;
    }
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
    if (!use_flash || ctx == nullptr || max_n_kv < 1 || n_batch < 1 || !batched_cache_fits(cache, n_batch, max_n_kv)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen step(batched): invalid arg");
        return g;
    }
    static_cast<causal_lm::StepBatchedGraph&>(g) =
        causal_lm::build_decoder_step_batched(ctx, decoder_view(w, hp), cache, max_n_kv, n_batch);
    return g;
}

} // namespace transcribe::canary_qwen
