// Decoder graphs against the K/V cache: the cross projection, the full decoder and the step.
#include <string>

#include "arch/moonshine/graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::moonshine {
namespace {

using conformer::named;

// The tensor is always named, but it is marked for dumping only when mark is true.
ggml_tensor* dump_marked(ggml_tensor* t, const char* name, bool mark) {
    named(t, name);
    if (mark) debug::mark_tensor_for_dump(t);
    return t;
}

// Rotated projection as [hd, H, n] (contiguous).
ggml_tensor* rotated(ggml_context* ctx, ggml_tensor* w, ggml_tensor* h, ggml_tensor* pos, const AttnShape& s) {
    ggml_tensor* t = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, w, h), s.head_dim, s.n_heads, h->ne[1]);
    return apply_rope(ctx, t, pos, s);
}

// The final norm is applied and the result is multiplied by v.head. When before_head is non-null,
// it receives the normed activations.
ggml_tensor* final_logits(ggml_context* ctx, const DecoderView& v, ggml_tensor* x, ggml_tensor** before_head) {
    ggml_tensor* y = conformer::layer_norm(ctx, x, v.final_norm, nullptr);
    if (before_head) *before_head = y;
    return ggml_mul_mat(ctx, v.head, y);
}

// Cross-attention and feed-forward halves of a decoder block.
ggml_tensor* block_tail(ggml_context* ctx, ggml_tensor* x, const DecoderView& v, const MoonshineDecBlock& b,
                        const MoonshineKvCache& cache, int l, int t_enc, bool flash) {
    // These are pre-norm residuals. Cross-attention reads layer l's rows of the cross cache, which
    // build_cross_kv filled for t_enc frames.
    ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_cross, nullptr);
    x = ggml_add(ctx, x, mha_cross_cached(ctx, h, cache, b.cross_attn_q, b.cross_attn_out, v.shape, v.d, l, t_enc,
                                          flash));
    h = conformer::layer_norm(ctx, x, b.norm_ffn, nullptr);
    return ggml_add(ctx, x, ffn_decoder_swiglu(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, v.ffn_dim));
}

} // namespace

// The output head shares the token embedding tensor. head_dim uses integer division, so for
// example d=288 with 8 heads gives 36. rotary_dims then rounds the rotated width down to an even
// count.
DecoderView moonshine_decoder_view(const MoonshineWeights& w, const MoonshineHParams& hp) {
    DecoderView v;
    v.token_embd = w.token_embd;
    v.final_norm = w.dec_final_norm;
    v.head = w.token_embd;
    v.blocks = &w.dec_blocks;
    v.d = hp.dec_d_model;
    v.ffn_dim = hp.dec_ffn_dim;
    v.shape.n_heads = hp.dec_n_heads;
    v.shape.head_dim = hp.dec_d_model / hp.dec_n_heads;
    v.shape.pad_multiple = hp.pad_head_dim_to_multiple_of;
    v.shape.rope_dims = rotary_dims(v.shape.head_dim, hp.partial_rotary_factor);
    v.shape.rope_theta = hp.rope_theta;
    return v;
}

// Projects one utterance's encoder output into the cross K/V cache. Layer l's block is t_enc rows
// of d values starting at element l*t_enc*d. mha_cross_cached reads the cache in this layout. On
// failure it logs and returns with graph left null.
DecoderGraph build_cross_kv(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int t_enc,
                            const char* input_name) {
    DecoderGraph g;
    if (ctx == nullptr || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", v.family,
                static_cast<void*>(ctx), t_enc);
        return g;
    }
    g.encoder_out = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, v.d, t_enc), input_name);
    ggml_set_input(g.encoder_out);
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s cross_kv: ggml_new_graph_custom failed", v.family);
        return g;
    }
    // This is the element count of one layer's block. For example, t_enc=100 and d=288 give 28800,
    // so layer 2 starts at element 57600.
    const size_t n = size_t(t_enc) * size_t(v.d);
    for (size_t l = 0; l < v.blocks->size(); ++l) {
        const auto& b = (*v.blocks)[l];
        for (auto [wt, dst] : {std::pair{b.cross_attn_k, cache.cross_k}, std::pair{b.cross_attn_v, cache.cross_v}}) {
            ggml_tensor* view = ggml_view_1d(ctx, dst, int64_t(n), l * n * ggml_element_size(dst));
            ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_mul_mat(ctx, wt, g.encoder_out), view));
        }
    }
    return g;
}

// Runs n_tokens new tokens after n_past cached ones. Each layer writes its new K/V to rows n_past
// through n_kv-1 of its n_ctx-row slot, then attends over rows 0 through n_kv-1. If argmax is
// true, it returns the arg-max of the last token's logits. Otherwise it returns log-probabilities
// for every token.
DecoderGraph build_cached_decoder(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int n_tokens,
                                  int n_past, int t_enc, bool argmax, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", v.family,
                static_cast<void*>(ctx), n_tokens, t_enc);
        return g;
    }
    const int n_kv = n_tokens + n_past;
    // n_past is checked only after n_kv is computed. A negative n_past is therefore reported
    // through the same n_kv message.
    if (n_past < 0 || n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", v.family, n_kv, cache.n_ctx);
        return g;
    }
    // Debug dumps and block outputs are recorded only on the first pass, when nothing is cached
    // yet.
    const bool first = n_past == 0;
    const int d = v.d;
    const AttnShape& s = v.shape;
    g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_set_input(g.token_ids);
    ggml_set_input(g.pos_ids);
    ggml_tensor* mask = nullptr;
    // A single token may see every cached row, so no mask is built for it. For two or more tokens,
    // the caller uploads an F32 [n_kv, n_tokens] mask and the graph casts it to F16.
    if (n_tokens >= 2) {
        g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
        ggml_set_input(g.causal_mask);
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", v.family);
        return g;
    }
    g.token_emb = dump_marked(ggml_get_rows(ctx, v.token_embd, g.token_ids), "dec.token_emb", first);
    // Scaling by 1 yields a separate tensor with the same values, so the embedding can be named
    // and dumped under a second name.
    g.embed_sum = dump_marked(ggml_scale(ctx, g.token_emb, 1.0f), "dec.embed_sum", first);
    ggml_tensor* x = g.embed_sum;
    const size_t es_k = ggml_element_size(cache.self_k), es_v = ggml_element_size(cache.self_v);
    const int n_layers = int(v.blocks->size());
    for (int l = 0; l < n_layers; ++l) {
        const auto& b = (*v.blocks)[size_t(l)];
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_self, nullptr);
        ggml_tensor* q = rotated(ctx, b.self_attn_q, h, g.pos_ids, s);
        ggml_tensor* k = rotated(ctx, b.self_attn_k, h, g.pos_ids, s);
        ggml_tensor* vv = ggml_mul_mat(ctx, b.self_attn_v, h);
        // This is the first row of layer l's slot. For example, l=3 with n_ctx=448 gives row 1344,
        // and the new tokens start at row 1344 + n_past.
        const size_t row0 = size_t(l) * size_t(cache.n_ctx);
        const int64_t n_new = int64_t(n_tokens) * d;
        // The new rows must be in the cache before the attention below reads it.
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, n_new, (row0 + n_past) * d * es_k)));
        ggml_build_forward_expand(
            g.graph, ggml_cpy(ctx, vv, ggml_view_1d(ctx, cache.self_v, n_new, (row0 + n_past) * d * es_v)));
        q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
        // These views start at row0 and span n_kv rows, so they include the rows just copied in.
        ggml_tensor* kv_k = cache_heads_view(ctx, cache.self_k, s.head_dim, n_kv, s.n_heads, d, row0);
        ggml_tensor* kv_v = cache_heads_view(ctx, cache.self_v, s.head_dim, n_kv, s.n_heads, d, row0);
        ggml_tensor* a = attend(ctx, q, kv_k, kv_v, mask, s, flash);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.self_attn_out, ggml_reshape_2d(ctx, a, d, n_tokens)));
        x = block_tail(ctx, x, v, b, cache, l, t_enc, flash);
        if (first) {
            g.block_outs.push_back(x);
            // When dump_block is empty, every block output is dumped. Otherwise dump_block decides
            // for each layer.
            if (!v.dump_block || v.dump_block(l, n_layers))
                dump_marked(x, ("dec.block." + std::to_string(l) + ".out").c_str(), true);
        }
    }
    ggml_tensor* before = nullptr;
    g.logits_raw = dump_marked(final_logits(ctx, v, x, &before), "dec.logits_raw", first);
    g.out_before_head = dump_marked(before, "dec.out_before_head", first);
    // In this mode the graph output is the raw logits, and the arg-max is added as a separate
    // output node.
    if (argmax) {
        g.output = g.logits_raw;
        // A later step may dump its raw logits; keep them through the arg-max.
        debug::mark_tensor_for_dump(g.logits_raw);
        // This is a one-row view of the last token's logits. For example, with n_tokens=4 it
        // starts at row 3, so only the final position's prediction is taken.
        ggml_tensor* last = ggml_view_2d(ctx, g.logits_raw, g.logits_raw->ne[0], 1, g.logits_raw->nb[1],
                                         size_t(n_tokens - 1) * g.logits_raw->nb[1]);
        g.argmax = named(ggml_argmax(ctx, last), "dec.argmax");
        ggml_set_output(g.argmax);
        ggml_build_forward_expand(g.graph, g.argmax);
    } else {
        // This branch applies a log-softmax over each token's logits, and the result becomes the
        // graph output.
        g.logits = dump_marked(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits", first);
        g.output = g.logits;
        ggml_set_output(g.output);
        ggml_build_forward_expand(g.graph, g.output);
    }
    return g;
}

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  const MoonshineKvCache& cache, int t_enc) {
    return build_cross_kv(ctx, moonshine_decoder_view(w, hp), cache, t_enc, "dec.encoder_out");
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash) {
    return build_cached_decoder(ctx, moonshine_decoder_view(w, hp), cache, n_tokens, n_past, t_enc, argmax, flash);
}

// Builds a one-token decode step sized by max_n_kv, not by the current length. Position, cache row
// and mask are all inputs, so one graph can serve successive steps. The mask decides which of the
// max_n_kv rows count. The result is the arg-max token id.
StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           const MoonshineKvCache& cache, int max_n_kv, int t_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || t_enc <= 0 || max_n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, t_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                cache.n_ctx);
        return g;
    }
    const DecoderView v = moonshine_decoder_view(w, hp);
    const int d = v.d;
    const AttnShape& s = v.shape;
    g.max_n_kv = max_n_kv;
    g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    g.self_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    for (ggml_tensor* t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask}) ggml_set_input(t);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.token_ids);
    // The loop count comes from hp.dec_n_layers and indexes w.dec_blocks directly, so the two must
    // agree.
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const auto& b = w.dec_blocks[size_t(l)];
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_self, nullptr);
        ggml_tensor* q = rotated(ctx, b.self_attn_q, h, g.pos_ids, s);
        // Flattening to [d, 1] gives ggml_set_rows a single row to write.
        ggml_tensor* k = ggml_reshape_2d(ctx, rotated(ctx, b.self_attn_k, h, g.pos_ids, s), d, 1);
        ggml_tensor* vv = ggml_mul_mat(ctx, b.self_attn_v, h);
        auto layer_rows = [&](ggml_tensor* t) {
            const size_t es = ggml_element_size(t);
            // This is a [d, n_ctx] view of layer l's slot, starting at element l*n_ctx*d.
            return ggml_view_2d(ctx, t, d, cache.n_ctx, size_t(d) * es, size_t(l) * cache.n_ctx * d * es);
        };
        // As in the batched step, the reads go through the result of ggml_set_rows so that the
        // write comes first.
        ggml_tensor* ks = ggml_set_rows(ctx, layer_rows(cache.self_k), k, g.kv_idx);
        ggml_tensor* vs = ggml_set_rows(ctx, layer_rows(cache.self_v), vv, g.kv_idx);
        ggml_tensor* kv_k = cache_heads_view(ctx, ks, s.head_dim, max_n_kv, s.n_heads, d, 0);
        ggml_tensor* kv_v = cache_heads_view(ctx, vs, s.head_dim, max_n_kv, s.n_heads, d, 0);
        q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
        ggml_tensor* a = attend(ctx, q, kv_k, kv_v, g.self_mask, s, flash);
        x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.self_attn_out, ggml_reshape_2d(ctx, a, d, 1)));
        x = block_tail(ctx, x, v, b, cache, l, t_enc, flash);
    }
    // The graph has only one token, so the arg-max is taken over the whole logits tensor.
    g.output = named(ggml_argmax(ctx, final_logits(ctx, v, x, nullptr)), "step.argmax");
    ggml_set_output(g.output);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

} // namespace transcribe::moonshine
