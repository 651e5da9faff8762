// Decoder graphs of a single sequence: the cache-less prefill, the cross K/V projection into
// the cache, the cached decoder over new tokens, and the fixed one-token step.
#include <cmath>

#include "arch/whisper/graphs.h"
#include "blocks/conv.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::whisper {

using conformer::named;
using namespace graph_parts;

namespace {

// Marks t for the debug dump only when on is set; the cached decoder passes n_past == 0 here, so
// only the pass that starts a sequence registers its intermediates.
void mark(ggml_tensor* t, bool on) {
    if (on) debug::mark_tensor_for_dump(t);
}

// Uncached attention: with source null it is self-attention over x, otherwise x queries source
// (the encoder frames). Q and K are made contiguous for attention_core; V is copied only for
// flash, since the plain path permutes and copies V itself. K has no bias. The scale is
// 1/sqrt(hd): d = 512 and H = 8 give hd = 64 and a scale of 0.125.
ggml_tensor* mha_decoder(ggml_context* ctx, ggml_tensor* x, ggml_tensor* source, ggml_tensor* mask,
                         ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b,
                         ggml_tensor* out_w, ggml_tensor* out_b, int H, int d, bool flash) {
    if (source == nullptr) source = x;
    const int hd = d / H;
    const int n_q = int(x->ne[1]), n_kv = int(source->ne[1]);
    ggml_tensor* q = ggml_cont(ctx, heads_first(ctx, linear(ctx, q_w, q_b, x), hd, H, n_q));
    ggml_tensor* k = ggml_cont(ctx, heads_first(ctx, linear(ctx, k_w, nullptr, source), hd, H, n_kv));
    ggml_tensor* v = heads_first(ctx, linear(ctx, v_w, v_b, source), hd, H, n_kv);
    if (flash) v = ggml_cont(ctx, v);
    ggml_tensor* o = attention_core(ctx, q, k, v, mask, 1.0f / std::sqrt(float(hd)), flash);
    return linear(ctx, out_w, out_b, o);
}

// Positions [0, n) of the positional table: the table itself when it is exactly that long.
ggml_tensor* leading_rows(ggml_context* ctx, ggml_tensor* table, int n) {
    if (n == table->ne[1]) return table;
    return ggml_view_2d(ctx, table, table->ne[0], n, table->nb[1], 0);
}

// Rows per layer in the cross K/V cache: the padded count when n_cross_pad is at least 1, else
// T_enc. The cross K/V writer and mha_cross_cached use the same rule, so their layer strides
// agree.
int cross_positions(const WhisperKvCache& cache, int T_enc) { return cache.n_cross_pad < 1 ? T_enc : cache.n_cross_pad; }

// Self-attention of new tokens against the layer's cache rows [0, A); K and V of the new
// tokens were written by `writes` before.
ggml_tensor* cached_self_attention(ggml_context* ctx, ggml_tensor* q, const WhisperKvCache& cache, int layer, int A,
                                   int H, int d, ggml_tensor* mask, bool flash) {
    const int hd = d / H;
    const size_t es_k = ggml_element_size(cache.self_k), es_v = ggml_element_size(cache.self_v);
    // Each layer owns n_ctx rows of d elements in the self cache, so layer l starts at l * n_ctx *
    // d elements.
    const size_t start = size_t(layer) * size_t(cache.n_ctx) * size_t(d);
    // Rows are d elements apart and heads hd apart within a row, so the view reads [hd, A, H]
    // without copying. Rows between the filled length and A hold no current tokens and must be
    // hidden by mask.
    ggml_tensor* k = ggml_view_3d(ctx, cache.self_k, hd, A, H, es_k * d, es_k * hd, start * es_k);
    ggml_tensor* v = ggml_view_3d(ctx, cache.self_v, hd, A, H, es_v * d, es_v * hd, start * es_v);
    return attention_core(ctx, q, k, v, mask, 1.0f / std::sqrt(float(hd)), flash);
}

} // namespace

// On bad arguments or a failed graph allocation this logs and returns a DecoderGraph whose graph
// is null.
DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         int seq_len, int T_enc, bool flash) {
    DecoderGraph g;
    if (T_enc <= 0 || seq_len <= 0 || ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void*>(ctx), seq_len, T_enc);
        return g;
    }
    // The positional table has only dec_max_target_positions rows, so longer sequences cannot be
    // embedded.
    if (seq_len > hp.dec_max_target_positions) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                hp.dec_max_target_positions);
        return g;
    }
    const int d = hp.dec_d_model, H = hp.dec_n_heads;
    g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
    ggml_set_input(g.token_ids);
    g.encoder_out = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T_enc), "dec.encoder_out");
    ggml_set_input(g.encoder_out);
    ggml_tensor* mask16 = nullptr;
    // One token needs no causal mask. The caller fills the F32 mask, and the graph casts it to F16
    // for the attention.
    if (seq_len > 1) {
        g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
        ggml_set_input(g.causal_mask);
        mask16 = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    g.token_emb = named(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    debug::mark_tensor_for_dump(g.token_emb);
    g.pos_emb = leading_rows(ctx, w.dec_pos_emb, seq_len);
    // Only a view is renamed, so the weight tensor keeps its own name.
    if (g.pos_emb != w.dec_pos_emb) named(g.pos_emb, "dec.pos_emb");
    debug::mark_tensor_for_dump(g.pos_emb);
    ggml_tensor* x = named(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
    debug::mark_tensor_for_dump(x);
    g.embed_sum = x;
    char name[64];
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecBlock& b = w.dec_blocks[size_t(l)];
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        // Pre-norm residual: causal self-attention, then unmasked cross-attention over every
        // encoder frame, then the feed-forward, which adds its own residual.
        x = ggml_add(ctx, x, mha_decoder(ctx, h, nullptr, mask16, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w,
                                         b.self_v_b, b.self_out_w, b.self_out_b, H, d, flash));
        h = conformer::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x, mha_decoder(ctx, h, g.encoder_out, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w,
                                         b.cross_v_w, b.cross_v_b, b.cross_out_w, b.cross_out_b, H, d, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        named(x, name);
        debug::mark_tensor_for_dump(x);
        g.block_outs.push_back(x);
    }
    g.out_before_head = named(final_norm(ctx, w, x), "dec.out_before_head");
    debug::mark_tensor_for_dump(g.out_before_head);
    // The head reuses the token embedding: [d, vocab] times [d, seq_len] gives [vocab, seq_len]
    // scores.
    g.logits_raw = named(ggml_mul_mat(ctx, w.token_embd, g.out_before_head), "dec.logits_raw");
    debug::mark_tensor_for_dump(g.logits_raw);
    // Log-softmax over each token's vocabulary row.
    g.logits = named(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
    debug::mark_tensor_for_dump(g.logits);
    g.output_tensor = g.logits;
    ggml_set_output(g.logits);
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Computes each layer's cross K and V from the encoder output and copies them into the cache. The
// graph holds only those copies and returns no output tensor.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int T_enc) {
    DecoderGraph g;
    if (encoder_out == nullptr || ctx == nullptr || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
        return g;
    }
    const int d = hp.dec_d_model;
    // A view over the first T_enc rows, so encoder_out may hold more rows than are used.
    g.encoder_out = named(ggml_view_2d(ctx, encoder_out, d, T_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    g.graph = ggml_new_graph_custom(ctx, 4096, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    // L is the layer stride in elements and n the number of elements written. With d = 512, a
    // padded length of 1500 and T_enc = 1000, L = 768000 and n = 512000, which leaves the last
    // 256000 elements of each plane unwritten for the cross mask to hide.
    const size_t L = size_t(d) * size_t(cache.n_cross_pad < 1 ? T_enc : cache.n_cross_pad);
    const size_t n = size_t(T_enc) * size_t(d);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecBlock& b = w.dec_blocks[size_t(l)];
        // K has no bias, so it is a bare product; V goes through linear with its bias.
        ggml_tensor* k = ggml_mul_mat(ctx, b.cross_k_w, g.encoder_out);
        ggml_tensor* v = linear(ctx, b.cross_v_w, b.cross_v_b, g.encoder_out);
        // The product is a contiguous [d, T_enc], so a flat view at layer l's offset receives it
        // row by row; ggml_cpy converts it to the cache's type.
        ggml_tensor* k_dst = ggml_view_1d(ctx, cache.cross_k, int64_t(n), l * L * ggml_element_size(cache.cross_k));
        ggml_tensor* v_dst = ggml_view_1d(ctx, cache.cross_v, int64_t(n), l * L * ggml_element_size(cache.cross_v));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, k_dst));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, v_dst));
    }
    return g;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const WhisperKvCache& cache, int n_tokens, int n_past, int T_enc, int kv_pad,
                                    bool raw_logits, bool flash, int first_logit_row) {
    DecoderGraph g;
    // first_logit_row must name one of the new tokens, so at least one row reaches the head.
    if (T_enc <= 0 || n_tokens <= 0 || ctx == nullptr || first_logit_row < 0 || first_logit_row >= n_tokens) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    const int n_kv = n_past + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    int A = n_kv;
    // With kv_pad above 1, the attended length is rounded up to a multiple of kv_pad and capped at
    // n_ctx. For example, n_kv = 13 and kv_pad = 32 give A = 32, or A = 20 when n_ctx = 20.
    if (kv_pad > 1) {
        A = (n_kv + kv_pad - 1) / kv_pad * kv_pad;
        if (A < kv_pad) A = kv_pad;
        if (A > cache.n_ctx) A = cache.n_ctx;
    }
    const int d = hp.dec_d_model, H = hp.dec_n_heads, hd = d / H;
    // Only the pass that starts the sequence exposes and dump-marks its intermediates.
    const bool first = n_past == 0;
    g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    ggml_set_input(g.token_ids);
    // Positions are gathered from the table by absolute index, so they can start at n_past instead
    // of 0.
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_set_input(g.pos_ids);
    ggml_tensor* mask16 = nullptr;
    // A mask is needed for several tokens, for causality, and also for a single token when A
    // exceeds n_kv, to hide rows n_kv..A-1.
    if (n_tokens > 1 || n_kv < A) {
        g.causal_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, A, n_tokens), "dec.causal_mask");
        ggml_set_input(g.causal_mask);
        mask16 = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    const int gx = cross_positions(cache, T_enc);
    ggml_tensor* cross16 = nullptr;
    // When the cross cache is padded past T_enc, the cross K/V graph never wrote rows T_enc..gx-1,
    // and a cross mask hides them.
    if (T_enc < gx) {
        g.cross_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, gx, n_tokens), "dec.cross_mask");
        ggml_set_input(g.cross_mask);
        cross16 = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    ggml_tensor* te = named(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
    ggml_tensor* pe = named(ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids), "dec.pos_emb");
    ggml_tensor* x = named(ggml_add(ctx, te, pe), "dec.embed_sum");
    if (first) {
        g.token_emb = te;
        g.pos_emb = pe;
        g.embed_sum = x;
    }
    mark(te, first);
    mark(pe, first);
    mark(x, first);
    // The graph exists before the layers because each layer expands its cache writes into it.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    char name[64];
    const size_t es_k = ggml_element_size(cache.self_k), es_v = ggml_element_size(cache.self_v);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecBlock& b = w.dec_blocks[size_t(l)];
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* q = heads_first(ctx, linear(ctx, b.self_q_w, b.self_q_b, h), hd, H, n_tokens);
        ggml_tensor* k = ggml_mul_mat(ctx, b.self_k_w, h);
        ggml_tensor* v = linear(ctx, b.self_v_w, b.self_v_b, h);
        // This is row n_past of layer l's plane. With n_ctx = 448, n_past = 5 and d = 512, layer 1
        // starts writing at (448 + 5) * 512 = 231936 elements.
        const size_t off = (size_t(l) * size_t(cache.n_ctx) + size_t(n_past)) * size_t(d);
        const int64_t n = int64_t(n_tokens) * d;
        // The copies are expanded before the attention that reads the same rows, because the cache
        // view has no data link to them. This order is what makes the new K/V visible to the
        // attention.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, n, off * es_k)));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, n, off * es_v)));
        ggml_tensor* o = cached_self_attention(ctx, q, cache, l, A, H, d, mask16, flash);
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, o));
        h = conformer::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        // Cross-attention reads the rows that build_cross_kv_graph filled for this layer.
        x = ggml_add(ctx, x, mha_cross_cached(ctx, h, cache, cross16, b, H, d, l, T_enc, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        named(x, name);
        if (first) {
            debug::mark_tensor_for_dump(x);
            g.block_outs.push_back(x);
        }
    }
    ggml_tensor* out = named(final_norm(ctx, w, x), "dec.out_before_head");
    ggml_tensor* head_in = out;
    // Rows before first_logit_row skip the head: n_tokens = 10 with first_logit_row = 9 sends one
    // row of d values through the vocabulary product.
    if (first_logit_row > 0)
        head_in = ggml_view_2d(ctx, out, d, n_tokens - first_logit_row, out->nb[1], size_t(first_logit_row) * out->nb[1]);
    ggml_tensor* raw = named(ggml_mul_mat(ctx, w.token_embd, head_in), "dec.logits_raw");
    ggml_tensor* result = raw;
    // With raw_logits the output is the raw scores, and g.logits stays null.
    if (!raw_logits) result = named(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits");
    if (first) {
        g.out_before_head = out;
        g.logits_raw = raw;
        if (!raw_logits) g.logits = result;
        mark(out, true);
        mark(raw, true);
        mark(result, true);
    }
    g.output_tensor = result;
    // logits_raw is set on every pass, not only the first, so callers can always read the raw
    // rows.
    g.logits_raw = raw;
    // The run reads raw rows (first token, no-speech row) next to the log-probabilities.
    ggml_set_output(raw);
    ggml_set_output(result);
    ggml_build_forward_expand(g.graph, result);
    return g;
}

// One-token decoder of fixed shape. The token, the position, the cache row to write (kv_idx) and
// the self mask are all inputs, so the same graph can be rerun each step while the sequence fits
// in max_n_kv rows. It returns raw scores.
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           const WhisperKvCache& cache, int max_n_kv, int T_enc, bool flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    if (T_enc <= 0 || max_n_kv <= 0 || ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    // The attention views read max_n_kv rows of each layer plane, and those rows must lie inside
    // n_ctx.
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                cache.n_ctx);
        return g;
    }
    const int d = hp.dec_d_model, H = hp.dec_n_heads, hd = d / H;
    g.token_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_ids = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = named(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // The self mask is built directly as F16 with max_n_kv columns; the caller must hide every
    // column not yet written.
    g.self_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    for (ggml_tensor* t : {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask}) ggml_set_input(t);
    const int gx = cross_positions(cache, T_enc);
    ggml_tensor* cross16 = nullptr;
    if (T_enc < gx) {
        g.cross_mask = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, gx, 1), "step.cross_mask");
        ggml_set_input(g.cross_mask);
        // Uploaded once per attempt, not per step: its memory must not be reused.
        ggml_set_output(g.cross_mask);
        cross16 = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    // Created before the layers so that each layer's cache writes can be expanded into it.
    g.graph = ggml_new_graph_custom(ctx, 8192, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids));
    const size_t es_k = ggml_element_size(cache.self_k), es_v = ggml_element_size(cache.self_v);
    const float scale = 1.0f / std::sqrt(float(hd));
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const WhisperDecBlock& b = w.dec_blocks[size_t(l)];
        ggml_tensor* h = conformer::layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor* q = heads_first(ctx, linear(ctx, b.self_q_w, b.self_q_b, h), hd, H, 1);
        ggml_tensor* k = ggml_mul_mat(ctx, b.self_k_w, h);
        ggml_tensor* v = linear(ctx, b.self_v_w, b.self_v_b, h);
        const size_t start = size_t(l) * size_t(d) * size_t(cache.n_ctx);
        // A [d, n_ctx] view of layer l's plane; ggml_set_rows writes the new [d, 1] K or V into
        // row kv_idx.
        ggml_tensor* k_plane = ggml_view_2d(ctx, cache.self_k, d, cache.n_ctx, es_k * d, start * es_k);
        ggml_tensor* v_plane = ggml_view_2d(ctx, cache.self_v, d, cache.n_ctx, es_v * d, start * es_v);
        // Expanded before the attention, so the new row is written before the whole plane is read.
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_plane, k, g.kv_idx));
        ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_plane, v, g.kv_idx));
        // Attention always spans the first max_n_kv rows, whatever the step, and relies on the
        // mask for rows past the current length.
        ggml_tensor* k_all = ggml_view_3d(ctx, cache.self_k, hd, max_n_kv, H, es_k * d, es_k * hd, start * es_k);
        ggml_tensor* v_all = ggml_view_3d(ctx, cache.self_v, hd, max_n_kv, H, es_v * d, es_v * hd, start * es_v);
        ggml_tensor* o = attention_core(ctx, q, k_all, v_all, g.self_mask, scale, flash);
        x = ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, o));
        h = conformer::layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
        x = ggml_add(ctx, x, mha_cross_cached(ctx, h, cache, cross16, b, H, d, l, T_enc, flash));
        x = feed_forward(ctx, x, b.norm_ffn_w, b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    // Raw scores with no softmax, stored in logits under the name step.logits_raw.
    g.logits = named(ggml_mul_mat(ctx, w.token_embd, final_norm(ctx, w, x)), "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

} // namespace transcribe::whisper
