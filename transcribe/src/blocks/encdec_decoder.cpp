/*
 * Builds ggml graphs for a transformer decoder whose layers each apply normed self-attention,
 * cross-attention over encoder states and a feed-forward block, with residual adds, and owns the
 * KV cache they share. init_cache allocates four flat tensors laid out layer-major: self rows
 * (n_ctx per stream) and cross rows (T per stream), with n_batch streams per layer. A cross graph
 * must fill k_cross and v_cross from the encoder output before any decoder graph reads them.
 * Decoding then uses either build_decoder_graph_kv, which appends several tokens at n_past, or a
 * step graph, which writes one row per stream at an index input and attends over a fixed masked
 * view so the graph can be reused. step_view_length and initial_batched_view pick those view
 * sizes.
 */
#include "blocks/encdec_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "blocks/graph_ops.h"
#include "debug/log.h"
#include "transcribe.h"

namespace transcribe::encdec {
namespace {

// Epsilon for every layer norm in these graphs.
constexpr float kNormEps = 1e-5f;

// Normalizes over the hidden axis, scales by w, and adds b only when a bias tensor exists.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    x = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w);
    return b ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return blocks::linear(ctx, w, b, x);
}

// Names t and flags it as a graph output so the allocator keeps its memory for reading back.
ggml_tensor* named_output(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// Graph inputs are flagged so the scheduler allocates them for uploads made before compute.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       const char* name) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Element counts from model files and audio lengths: a hostile file must not wrap them.
bool checked_elements(std::initializer_list<int64_t> dims, ggml_type type, int64_t& out) {
    int64_t n = 1;
    for (int64_t d : dims)
        if (d <= 0 || __builtin_mul_overflow(n, d, &n)) return false;
    int64_t bytes = 0;
    if (__builtin_mul_overflow(n, int64_t(ggml_type_size(type)), &bytes)) return false;
    if (uint64_t(bytes) > std::numeric_limits<size_t>::max() / 4) return false;
    out = n;
    return true;
}

// The shape picks the activation: ReLU when s.relu is set, otherwise SiLU.
ggml_tensor* activation(ggml_context* ctx, const DecoderShape& s, ggml_tensor* x) {
    return s.relu ? ggml_relu(ctx, x) : ggml_silu(ctx, x);
}

// Pre-norm two-layer MLP; the caller adds the residual.
ggml_tensor* feed_forward(ggml_context* ctx, const DecoderLayer& L, const DecoderShape& s, ggml_tensor* x) {
    ggml_tensor* f = linear(ctx, L.ff_in_w, L.ff_in_b, norm(ctx, x, L.norm_ff_w, L.norm_ff_b));
    return linear(ctx, L.ff_out_w, L.ff_out_b, activation(ctx, s, f));
}

// q [hd, n, Nh]; k, v [hd, n_kv, Nh] views. Returns [Hd, n].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const DecoderShape& s, bool flash) {
    // hd is the per-head width, and the scale is 1/sqrt(hd), for example 0.125 for hidden 512 with
    // 8 heads. Both paths end as [hd, Nh, n], so the reshape joins the heads back into [Hd, n]. A
    // null mask leaves all positions visible.
    const int64_t hd = s.hidden / s.n_heads, n = q->ne[1];
    const float scale = 1.0f / std::sqrt(float(hd));
    ggml_tensor* a = nullptr;
    if (flash) {
        a = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f); // [hd, Nh, n]
    } else {
        ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f); // [n_kv, n, Nh]
        ggml_tensor* vt = blocks::perm_cont(ctx, v, 1, 0, 2, 3);                           // [n_kv, hd, Nh]
        a = blocks::perm_cont(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3);                  // [hd, Nh, n]
    }
    return ggml_reshape_2d(ctx, a, s.hidden, n);
}

// [Hd, n] to [hd, n, Nh] as a permuted view; the data is not copied.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, const DecoderShape& s) {
    const int64_t hd = s.hidden / s.n_heads;
    return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, s.n_heads, x->ne[1]), 0, 2, 1, 3);
}

// [hd, rows, Nh] over `rows` rows of layer `layer` of one stream's cache part.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* part, const DecoderShape& s, int64_t rows,
                         int64_t layer_rows, int layer) {
    // Rows are hidden*es apart and heads hd*es apart, and layer_rows is the per-layer row count.
    // Example: hidden 512, F16, layer_rows 448 and layer 2 start at byte 917504.
    const size_t es = ggml_element_size(part);
    const int64_t hd = s.hidden / s.n_heads;
    return ggml_view_3d(ctx, part, hd, rows, s.n_heads, size_t(s.hidden) * es, size_t(hd) * es,
                        size_t(layer) * size_t(layer_rows) * size_t(s.hidden) * es);
}

// Cross-attention of x [Hd, n] over the cached encoder projections of layer `layer`.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const KvCache& cache, const DecoderLayer& L,
                              const DecoderShape& s, int layer, int T, bool flash) {
    // No mask is used here, and T serves both as row count and layer stride. This matches
    // build_cross_kv_graph, which places layer l at l*T rows.
    ggml_tensor* q = heads_first(ctx, linear(ctx, L.cross_q_w, L.cross_q_b, x), s);
    ggml_tensor* k = cache_heads(ctx, cache.k_cross, s, T, T, layer);
    ggml_tensor* v = cache_heads(ctx, cache.v_cross, s, T, T, layer);
    return linear(ctx, L.cross_out_w, L.cross_out_b, attend(ctx, q, k, v, nullptr, s, flash));
}

ggml_tensor* embed(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* token_ids, ggml_tensor* pos_ids,
                   DecoderBuild* rec) {
    // Token and position embeddings are summed and normed. With rec given, the intermediate
    // tensors are also recorded as named outputs.
    ggml_tensor* tok = ggml_get_rows(ctx, w.token_embd, token_ids);
    ggml_tensor* pos = ggml_get_rows(ctx, w.pos_enc, pos_ids);
    if (rec) {
        rec->token_emb = named_output(tok, "dec.token_emb");
        rec->pos_emb = named_output(pos, "dec.pos_emb");
    }
    ggml_tensor* x = norm(ctx, ggml_add(ctx, tok, pos), w.embed_norm_w, w.embed_norm_b);
    if (rec) rec->embed_norm = named_output(x, "dec.embed_norm");
    return x;
}

// The head bias is optional, as in norm.
ggml_tensor* head_logits(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w.head_w, x);
    return w.head_b ? ggml_add(ctx, y, w.head_b) : y;
}

// Names take the form dec.layer.<l>.<what>.out, cut to fit 63 characters.
void record_sub_layer(ggml_tensor* t, ggml_tensor** slot, const char* what, int layer) {
    char name[64];
    std::snprintf(name, sizeof(name), "dec.layer.%d.%s.out", layer, what);
    *slot = named_output(t, name);
}

// hidden must split evenly into heads so hd is exact and views never cut a head.
bool valid_shape(const DecoderShape& s) { return s.hidden > 0 && s.n_heads > 0 && s.hidden % s.n_heads == 0; }

} // namespace

// Returns the cache to the empty state that init_cache starts from; n_batch goes back to 1 rather
// than 0.
void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) free_ggml_context(ctx);
    ctx = nullptr;
    k_self = v_self = k_cross = v_cross = nullptr;
    n_ctx = n_past = n_past_mirror = t_enc = 0;
    n_batch = 1;
    cross_ready = false;
}

namespace {

// Shared by the single and batched initializers. Only F32 and F16 are accepted, the sizes are
// range-checked, four 1-D tensors are allocated in one backend buffer, and the buffer is zeroed.
// On any failure after the type check, the cache is left empty.
bool init_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int T, int hidden, int n_layers, int n_batch,
                ggml_type type, const char* family, bool batched) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        if (batched)
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache(batched): unsupported kv_type", family);
        else
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family, int(type));
        return false;
    }
    cache.free();
    int64_t n_self = 0, n_cross = 0;
    // Self holds n_ctx rows per layer and stream; cross holds T rows.
    if (!backend || !checked_elements({n_ctx, hidden, n_layers, n_batch}, type, n_self) ||
        !checked_elements({T, hidden, n_layers, n_batch}, type, n_cross)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: size out of range (n_ctx=%d, T_enc=%d, %d x %d layers x %d)",
                family, n_ctx, T, hidden, n_layers, n_batch);
        return false;
    }
    // The metadata-only context has room for exactly four tensor headers; the data lives in the
    // backend buffer.
    cache.ctx = checked_ggml_init(ggml_init_params{ggml_tensor_overhead() * 4 + 256, nullptr, true});
    if (!cache.ctx) {
        if (!batched) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: ggml_init failed", family);
        return false;
    }
    const std::pair<ggml_tensor**, const char*> parts[] = {{&cache.k_self, "kv_self_k"},
                                                           {&cache.v_self, "kv_self_v"},
                                                           {&cache.k_cross, "kv_cross_k"},
                                                           {&cache.v_cross, "kv_cross_v"}};
    // The first two entries are self K and V, sized n_self; the last two are cross K and V, sized
    // n_cross.
    for (size_t i = 0; i < 4; ++i) {
        *parts[i].first = ggml_new_tensor_1d(cache.ctx, type, i < 2 ? n_self : n_cross);
        ggml_set_name(*parts[i].first, parts[i].second);
    }
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (!cache.buffer) {
        if (!batched) log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s kv_cache: buffer alloc failed", family);
        cache.free();
        return false;
    }
    // Zeroed so unwritten rows read as zeros, not stale data.
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_ctx = n_ctx;
    cache.t_enc = T;
    cache.n_past = cache.n_past_mirror = 0;
    cache.cross_ready = false;
    cache.n_batch = n_batch;
    // The size summary is logged only for single-stream caches.
    if (!batched) {
        const double mb = double(ggml_nbytes(cache.k_self) + ggml_nbytes(cache.v_self) + ggml_nbytes(cache.k_cross) +
                                 ggml_nbytes(cache.v_cross)) /
                          1048576.0;
        log_msg(TRANSCRIBE_LOG_LEVEL_INFO,
                "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                family, mb, ggml_type_name(type), n_ctx, n_layers, T, n_layers);
    }
    return true;
}

} // namespace

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int T, int hidden, int n_layers, ggml_type type,
                   const char* family) {
    return init_cache(cache, backend, n_ctx, T, hidden, n_layers, 1, type, family, false);
}

bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int T, int hidden, int n_layers,
                           int n_batch, ggml_type type, const char* family) {
    // A batch of one or fewer uses the single-stream path with its logging.
    if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, T, hidden, n_layers, type, family);
    return init_cache(cache, backend, n_ctx, T, hidden, n_layers, n_batch, type, family, true);
}

// Projects encoder_out [hidden, T] through each layer's cross K and V weights and copies layer l
// to offset l*T*hidden. The decoder graphs must read it with the same T.
DecoderBuild build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                  const KvCache& cache, int T) {
    DecoderBuild b;
    // An invalid argument returns b with a null graph, which callers test.
    if (!ctx || T <= 0 || !valid_shape(s) || !cache.k_cross) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", s.family,
                static_cast<void*>(ctx), T);
        return b;
    }
    b.encoder_out = new_input(ctx, GGML_TYPE_F32, s.hidden, T, 1, 1, "dec.encoder_out");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
    if (!gf) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s cross_kv: ggml_new_graph_custom failed", s.family);
        return b;
    }
    const int64_t n = int64_t(T) * s.hidden;
    const size_t es = ggml_element_size(cache.k_cross);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayer& L = w.layers[l];
        ggml_tensor* k = linear(ctx, L.cross_k_w, L.cross_k_b, b.encoder_out);
        ggml_tensor* v = linear(ctx, L.cross_v_w, L.cross_v_b, b.encoder_out);
        const size_t off = l * size_t(n) * es;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_cross, n, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_cross, n, off)));
    }
    b.graph = gf;
    return b;
}

// Runs n_tokens tokens at positions n_past onward. Their K and V are written into the self cache
// first; then attention reads all n_kv = n_past + n_tokens rows. With argmax_only, only the last
// token's arg-max is produced.
DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                    const KvCache& cache, int n_tokens, int n_past, int T, bool argmax_only,
                                    bool flash) {
    DecoderBuild b;
    if (!ctx || T <= 0 || n_tokens <= 0 || n_past < 0 || !valid_shape(s) || !cache.k_self) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", s.family,
                static_cast<void*>(ctx), n_tokens, T);
        return b;
    }
    const int n_kv = n_past + n_tokens;
    b.token_ids = new_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    b.pos_ids = new_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor* x = embed(ctx, w, b.token_ids, b.pos_ids, &b);
    ggml_tensor* mask = nullptr;
    // A single token needs no mask because it may see every cached row. Otherwise the caller fills
    // an F32 [n_kv, n_tokens] mask, which is cast to F16. fill_causal_mask gives that form when
    // n_past is 0.
    if (n_tokens >= 2) {
        b.causal_mask = new_input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, b.causal_mask, GGML_TYPE_F16);
    }
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (!gf) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", s.family);
        return b;
    }
    const size_t es = ggml_element_size(cache.k_self);
    const int n_layers = int(w.layers.size());
    const int mid = n_layers / 2;
    for (int l = 0; l < n_layers; ++l) {
        const DecoderLayer& L = w.layers[size_t(l)];
        // Sub-layer dumps cover only the first, middle and last layers below kMaxRecordedLayers;
        // with 6 layers that is 0, 3 and 5.
        const bool sub = s.dumps == LayerDumps::sub_layers && l < kMaxRecordedLayers &&
                         (l == 0 || l == mid || l == n_layers - 1);
        ggml_tensor* h = norm(ctx, x, L.norm_self_w, L.norm_self_b);
        ggml_tensor* q = heads_first(ctx, linear(ctx, L.self_q_w, L.self_q_b, h), s);
        ggml_tensor* k = linear(ctx, L.self_k_w, L.self_k_b, h);
        ggml_tensor* v = linear(ctx, L.self_v_w, L.self_v_b, h);
        const int64_t n = int64_t(n_tokens) * s.hidden;
        // Layer l starts at l*n_ctx rows and the new rows at n_past. Example: layer 1, n_ctx 448,
        // n_past 10, hidden 512, F16 gives (448+10)*512*2 = 468992 bytes.
        const size_t off = (size_t(l) * size_t(cache.n_ctx) + size_t(n_past)) * size_t(s.hidden) * es;
        // The cache rows are written before the attention below reads them.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_self, n, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_self, n, off)));
        ggml_tensor* K = cache_heads(ctx, cache.k_self, s, n_kv, cache.n_ctx, l);
        ggml_tensor* V = cache_heads(ctx, cache.v_self, s, n_kv, cache.n_ctx, l);
        ggml_tensor* a = linear(ctx, L.self_out_w, L.self_out_b, attend(ctx, q, K, V, mask, s, flash));
        if (sub) record_sub_layer(a, &b.self_attn_out[l], "self_attn", l);
        ggml_tensor* y = ggml_add(ctx, x, a);
        ggml_tensor* c = mha_cross_cached(ctx, norm(ctx, y, L.norm_cross_w, L.norm_cross_b), cache, L, s, l, T, flash);
        if (sub) record_sub_layer(c, &b.cross_attn_out[l], "cross_attn", l);
        ggml_tensor* z = ggml_add(ctx, y, c);
        ggml_tensor* f = feed_forward(ctx, L, s, z);
        if (sub) record_sub_layer(f, &b.ffn_out[l], "ffn", l);
        x = ggml_add(ctx, z, f);
        if (s.dumps == LayerDumps::block_out && l < kMaxRecordedLayers) {
            char name[32];
            std::snprintf(name, sizeof(name), "dec.block.%d.out", l);
            b.layer_out[l] = named_output(x, name);
        }
    }
    x = norm(ctx, x, w.final_norm_w, w.final_norm_b);
    b.out_before_head = named_output(x, "dec.out_before_head");
    ggml_tensor* logits = named_output(head_logits(ctx, w, x), "dec.logits_raw");
    b.logits_raw = logits;
    if (!argmax_only) {
        // logits_raw still holds the head output before any log-softmax.
        if (s.log_softmax) logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
        b.out = b.logits = named_output(logits, "dec.logits");
        ggml_build_forward_expand(gf, logits);
    } else {
        b.out = b.logits = logits;
        ggml_tensor* last = logits;
        // Only the last token's row is taken, so the arg-max predicts the next token; it is made
        // contiguous for ggml_argmax.
        if (n_tokens > 1) {
            const int64_t V = logits->ne[0];
            last = ggml_cont(ctx, ggml_view_2d(ctx, logits, V, 1, logits->nb[1], size_t(n_tokens - 1) * logits->nb[1]));
        }
        b.argmax = named_output(ggml_argmax(ctx, last), "dec.argmax");
        ggml_build_forward_expand(gf, b.argmax);
    }
    b.graph = gf;
    return b;
}

// Single-stream step graph for one token. kv_idx picks the cache row to write, so the same graph
// serves every position while max_n_kv and T stay fixed. The mask input hides rows not yet
// written.
StepBuild build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s, const KvCache& cache,
                           int max_n_kv, int T, bool flash) {
    StepBuild b;
    b.max_n_kv = max_n_kv;
    if (!ctx || T <= 0 || max_n_kv <= 0 || !valid_shape(s) || !cache.k_self) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", s.family, max_n_kv, T);
        return b;
    }
    // The attention view cannot extend past the allocated rows of a layer.
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", s.family, max_n_kv,
                cache.n_ctx);
        return b;
    }
    b.token_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    b.pos_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    b.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    b.mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (!gf) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step: ggml_new_graph_custom failed", s.family);
        return b;
    }
    ggml_tensor* mask = ggml_reshape_2d(ctx, b.mask, max_n_kv, 1);
    ggml_tensor* x = embed(ctx, w, ggml_reshape_1d(ctx, b.token_id, 1), ggml_reshape_1d(ctx, b.pos_id, 1), nullptr);
    // The one-element index tensor drives set_rows, which writes K and V at the row kv_idx names.
    ggml_tensor* rows = ggml_reshape_1d(ctx, b.kv_idx, 1);
    const size_t es = ggml_element_size(cache.k_self);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayer& L = w.layers[l];
        ggml_tensor* h = norm(ctx, x, L.norm_self_w, L.norm_self_b);
        ggml_tensor* q = heads_first(ctx, linear(ctx, L.self_q_w, L.self_q_b, h), s);
        ggml_tensor* k = linear(ctx, L.self_k_w, L.self_k_b, h);
        ggml_tensor* v = linear(ctx, L.self_v_w, L.self_v_b, h);
        // The write views span a layer's full n_ctx rows, while attention reads only the first
        // max_n_kv.
        const size_t off = l * size_t(cache.n_ctx) * size_t(s.hidden) * es;
        ggml_tensor* k_rows = ggml_view_2d(ctx, cache.k_self, s.hidden, cache.n_ctx, size_t(s.hidden) * es, off);
        ggml_tensor* v_rows = ggml_view_2d(ctx, cache.v_self, s.hidden, cache.n_ctx, size_t(s.hidden) * es, off);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, k_rows, k, rows));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, v_rows, v, rows));
        ggml_tensor* K = cache_heads(ctx, cache.k_self, s, max_n_kv, cache.n_ctx, int(l));
        ggml_tensor* V = cache_heads(ctx, cache.v_self, s, max_n_kv, cache.n_ctx, int(l));
        ggml_tensor* y = ggml_add(ctx, x, linear(ctx, L.self_out_w, L.self_out_b, attend(ctx, q, K, V, mask, s, flash)));
        ggml_tensor* z = ggml_add(
            ctx, y, mha_cross_cached(ctx, norm(ctx, y, L.norm_cross_w, L.norm_cross_b), cache, L, s, int(l), T, flash));
        x = ggml_add(ctx, z, feed_forward(ctx, L, s, z));
    }
    x = norm(ctx, x, w.final_norm_w, w.final_norm_b);
    // Only the arg-max token leaves the graph; logits are not kept.
    b.argmax = named_output(ggml_argmax(ctx, head_logits(ctx, w, x)), "step.argmax");
    ggml_build_forward_expand(gf, b.argmax);
    b.graph = gf;
    return b;
}

// Batched cross projection from encoder_out [hidden, T, B]. Layer l starts at l*B streams, stream
// b at b*T rows, so with T 100, hidden 512 and F16 a stream is 102400 bytes.
DecoderBuild build_cross_kv_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                          const KvCache& cache, int T, int B) {
    DecoderBuild b;
    if (!ctx || T <= 0 || B <= 0 || !valid_shape(s) || !cache.k_cross) return b;
    b.encoder_out = new_input(ctx, GGML_TYPE_F32, s.hidden, T, B, 1, "dec.encoder_out");
    ggml_tensor* enc = ggml_reshape_3d(ctx, b.encoder_out, s.hidden, T, B);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (!gf) return b;
    const size_t es = ggml_element_size(cache.k_cross);
    const size_t row = size_t(s.hidden) * es, stream = row * size_t(T);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayer& L = w.layers[l];
        const size_t off = l * stream * size_t(B);
        ggml_tensor* k = linear(ctx, L.cross_k_w, L.cross_k_b, enc);
        ggml_tensor* v = linear(ctx, L.cross_v_w, L.cross_v_b, enc);
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, k, ggml_view_3d(ctx, cache.k_cross, s.hidden, T, B, row, stream, off)));
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, v, ggml_view_3d(ctx, cache.v_cross, s.hidden, T, B, row, stream, off)));
    }
    b.graph = gf;
    return b;
}

namespace {

// [hd, rows, Nh, B] over the first `rows` rows of each stream in layer `layer`.
ggml_tensor* cache_heads_batched(ggml_context* ctx, ggml_tensor* part, const DecoderShape& s, int64_t rows,
                                 int64_t stream_rows, int B, int layer) {
    const size_t es = ggml_element_size(part);
    const int64_t hd = s.hidden / s.n_heads;
    const size_t row = size_t(s.hidden) * es, stream = row * size_t(stream_rows);
    return ggml_view_4d(ctx, part, hd, rows, s.n_heads, B, row, size_t(hd) * es, stream,
                        size_t(layer) * stream * size_t(B));
}

// x [Hd, B] -> [hd, 1, Nh, B]
ggml_tensor* heads_batched(ggml_context* ctx, ggml_tensor* x, const DecoderShape& s, int B) {
    // Made contiguous as [hd, 1, Nh, B] so each stream is its own batch entry for flash attention.
    const int64_t hd = s.hidden / s.n_heads;
    return blocks::perm_cont(ctx, ggml_reshape_3d(ctx, x, hd, s.n_heads, B), 0, 2, 3, 1);
}

} // namespace

// One token per stream per call. Stream b writes row kv_idx[b] of its own slice and attends
// through its own self_mask row and cross_mask row. Only the flash path is built. B, max_n_kv and
// T must fit the cache's n_batch, n_ctx and t_enc, and the layer strides use B.
BatchedStepBuild build_step_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                          const KvCache& cache, int max_n_kv, int T, int B, bool flash) {
    BatchedStepBuild b;
    b.max_n_kv = max_n_kv;
    b.n_batch = B;
    if (B <= 0 || max_n_kv <= 0 || !ctx || T <= 0 || !valid_shape(s) || !cache.k_self) return b;
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s step(batched): requires flash path", s.family);
        return b;
    }
    // Any mismatch returns b with a null graph and no log.
    if (max_n_kv > cache.n_ctx || B > cache.n_batch || T > cache.t_enc) return b;
    b.token_ids = new_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
    b.pos_ids = new_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
    // Shaped [1, B] so set_rows writes exactly one row into each stream's 3-D slice.
    b.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
    b.self_mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B, "step.self_mask");
    b.cross_mask = new_input(ctx, GGML_TYPE_F16, T, 1, 1, B, "step.cross_mask");
    // Uploaded once per graph while the step inputs change every step: its memory must not be
    // reused by the graph's later nodes.
    ggml_set_output(b.cross_mask);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (!gf) return b;
    const float scale = 1.0f / std::sqrt(float(s.hidden / s.n_heads));
    const size_t es = ggml_element_size(cache.k_self);
    const size_t row = size_t(s.hidden) * es;
    ggml_tensor* x = embed(ctx, w, ggml_reshape_1d(ctx, b.token_ids, B), ggml_reshape_1d(ctx, b.pos_ids, B), nullptr);
    ggml_tensor* rows = ggml_reshape_2d(ctx, b.kv_idx, 1, B);
    for (size_t l = 0; l < w.layers.size(); ++l) {
        const DecoderLayer& L = w.layers[l];
        ggml_tensor* h = norm(ctx, x, L.norm_self_w, L.norm_self_b);
        ggml_tensor* q = heads_batched(ctx, linear(ctx, L.self_q_w, L.self_q_b, h), s, B);
        ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, L.self_k_w, L.self_k_b, h), s.hidden, 1, B);
        ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, L.self_v_w, L.self_v_b, h), s.hidden, 1, B);
        const size_t stream = row * size_t(cache.n_ctx);
        const size_t off = l * stream * size_t(B);
        ggml_tensor* k_rows = ggml_view_3d(ctx, cache.k_self, s.hidden, cache.n_ctx, B, row, stream, off);
        ggml_tensor* v_rows = ggml_view_3d(ctx, cache.v_self, s.hidden, cache.n_ctx, B, row, stream, off);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, k_rows, k, rows));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, v_rows, v, rows));
        ggml_tensor* K = cache_heads_batched(ctx, cache.k_self, s, max_n_kv, cache.n_ctx, B, int(l));
        ggml_tensor* V = cache_heads_batched(ctx, cache.v_self, s, max_n_kv, cache.n_ctx, B, int(l));
        ggml_tensor* a = ggml_flash_attn_ext(ctx, q, K, V, b.self_mask, scale, 0.0f, 0.0f);
        ggml_tensor* y =
            ggml_add(ctx, x, linear(ctx, L.self_out_w, L.self_out_b, ggml_reshape_2d(ctx, a, s.hidden, B)));
        ggml_tensor* q2 =
            heads_batched(ctx, linear(ctx, L.cross_q_w, L.cross_q_b, norm(ctx, y, L.norm_cross_w, L.norm_cross_b)),
                          s, B);
        ggml_tensor* Kc = cache_heads_batched(ctx, cache.k_cross, s, T, T, B, int(l));
        ggml_tensor* Vc = cache_heads_batched(ctx, cache.v_cross, s, T, T, B, int(l));
        ggml_tensor* c = ggml_flash_attn_ext(ctx, q2, Kc, Vc, b.cross_mask, scale, 0.0f, 0.0f);
        ggml_tensor* z =
            ggml_add(ctx, y, linear(ctx, L.cross_out_w, L.cross_out_b, ggml_reshape_2d(ctx, c, s.hidden, B)));
        // The residual feed-forward closes the layer; x stays [hidden, B].
        x = ggml_add(ctx, z, feed_forward(ctx, L, s, z));
    }
    x = norm(ctx, x, w.final_norm_w, w.final_norm_b);
    // One arg-max per stream, read back by the step loop.
    b.argmax = named_output(ggml_argmax(ctx, head_logits(ctx, w, x)), "step.argmax");
    ggml_build_forward_expand(gf, b.argmax);
    b.graph = gf;
    return b;
}

// Fills an n x n additive mask where row r sees columns 0 to r and later ones get -1e9. For n = 3,
// row 0 hides columns 1 and 2, and row 1 hides column 2.
void fill_causal_mask(std::vector<float>& mask, int n) {
    mask.assign(size_t(n) * size_t(n), 0.0f);
    for (int r = 0; r < n; ++r)
        for (int c = r + 1; c < n; ++c) mask[size_t(r) * size_t(n) + size_t(c)] = -1.0e9f;
}

// Doubles from 1024 until need is covered or cap is reached, then clamps to cap. Examples: need
// 1500 with cap 4096 gives 2048, need 5000 gives 4096, and cap 448 gives 448.
int32_t step_view_length(int64_t need, int32_t cap) {
    int64_t v = 1024;
    while (v < need && v < cap) v *= 2;
    return int32_t(std::min<int64_t>(v, cap));
}

// Returns 64 when kv_cap allows it, otherwise the largest power of two not above kv_cap (48 gives
// 32). A kv_cap below 1 is returned unchanged.
int32_t initial_batched_view(int32_t kv_cap) {
    if (kv_cap >= 64) return 64;
    if (kv_cap < 1) return kv_cap;
    int32_t v = 1;
    while (v * 2 <= kv_cap) v *= 2;
    return v;
}

} // namespace transcribe::encdec
