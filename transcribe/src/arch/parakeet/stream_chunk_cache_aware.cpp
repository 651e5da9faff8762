// One cache-aware streaming chunk: the chunk's mel frames through the streaming encoder graph
// (kept for reuse while chunks keep their shape), the per-layer caches carried forward, the
// positional projections memoised, and the new encoder frames decoded by the RNN-T decoder.
#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/parakeet/run.h"
#include "backend/host_memory.h"
#include "arch/parakeet/stream.h"
#include "backend/scheduler.h"
#include "blocks/fastconformer.h"
#include "debug/debug_dump.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe::parakeet {
namespace {

// Blocked mask entries get -inf, so softmax gives them zero weight.
constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// Picks the first, middle and last layer, removing duplicates and sorting them. For example
// n_layers=2 gives {0,1} (the middle and last are both 1), 17 gives {0,8,16}, and 0 gives an empty
// list.
std::vector<int> debug_layers(int n_layers) {
    std::vector<int> out;
    for (int l : {0, n_layers / 2, n_layers - 1})
        if (l >= 0 && l < n_layers && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
}

// Dumps the channel cache (lc) and time cache (lt) of each selected layer. It skips layers past
// the vector's size and null tensors.
void dump_cache_set(int chunk, const std::vector<int>& layers, const std::vector<ggml_tensor*>& channel,
                    const std::vector<ggml_tensor*>& time, const char* dir, const char* stage) {
    char name[128];
    for (int l : layers) {
        if (size_t(l) < channel.size() && channel[size_t(l)]) {
            std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lc_%s_%d", chunk, dir, l);
            debug::dump_tensor(name, channel[size_t(l)], stage);
        }
        if (size_t(l) < time.size() && time[size_t(l)]) {
            std::snprintf(name, sizeof(name), "stream.chunk.%d.cache_lt_%s_%d", chunk, dir, l);
            debug::dump_tensor(name, time[size_t(l)], stage);
        }
    }
}

// Query q of the chunk is key c = K - Q + q; it sees its own chunk and `left_chunks` before
// it, never the cache slots that hold no history yet.
void fill_stream_mask(std::vector<float>& mask, int64_t K, int64_t Q, int32_t att_left, int32_t att_right,
                      int64_t invalid) {
    // Every entry starts blocked, so a negative att_right leaves the whole mask at -inf.
    mask.assign(size_t(K * Q), k_neg_inf);
    if (att_right < 0) return;
    // Keys are grouped into chunks of att_right+1, and left_chunks counts the whole chunks that
    // fit in att_left. For example att_left=70 and att_right=13 give chunk=14 and left_chunks=5.
    // With K=84 and Q=14, query 0 is key 70 in block 5 and sees keys 0..83.
    const int64_t chunk = int64_t(att_right) + 1, left_chunks = att_left / chunk;
    for (int64_t q = 0; q < Q; ++q) {
        const int64_t b = (K - Q + q) / chunk;
        const int64_t lo = std::max<int64_t>(b - left_chunks, 0) * chunk, hi = (b + 1) * chunk;
        // Keys below `invalid` are cache slots that have no history yet, so they stay blocked
        // whatever block they fall in.
        for (int64_t j = std::max(lo, invalid); j < std::min(hi, K); ++j) mask[size_t(q * K + j)] = 0.0f;
    }
}

// Block i's positional projection of the P-row table, split into heads, kept across chunks.
transcribe_status fill_pos_memo(ParakeetSession& s, const ParakeetModel& m, ParakeetStreamingCaches& c, int P) {
    const auto& e = m.hparams.encoder;
    const int n_layers = e.n_layers, d = e.d_model, hd = d / e.n_heads;
    // Precondition: the caller has already filled pos_buf with the P×d positional table that this
    // projects.
    if (s.pos_buf.size() < size_t(P) * size_t(d)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                s.pos_buf.size(), P, d);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // The scheduler is about to be reset and given another graph, so the kept chunk graph's
    // allocation would no longer hold.
    stream_state(s).chunk_graph.clear();
    c.free_memo();
    // Room for one tensor per layer plus slack, with metadata only. The data lives in a backend
    // buffer on the plan's first backend, so it outlives the temporary graph context.
    ggml_init_params ip{ggml_tensor_overhead() * size_t(n_layers + 2), nullptr, true};
    c.pos_proj_ctx = checked_ggml_init(ip);
    if (!c.pos_proj_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    c.pos_proj.assign(size_t(n_layers), nullptr);
    for (int i = 0; i < n_layers; ++i) {
        // Shape is head dim × P rows × heads.
        ggml_tensor* t = ggml_new_tensor_3d(c.pos_proj_ctx, GGML_TYPE_F32, hd, P, e.n_heads);
        if (!t) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        char name[64];
        std::snprintf(name, sizeof(name), "stream.pos_proj.%d", i);
        ggml_set_name(t, name);
        c.pos_proj[size_t(i)] = t;
    }
    c.pos_proj_buffer = ggml_backend_alloc_ctx_tensors(c.pos_proj_ctx, m.plan.backends.front());
    if (!c.pos_proj_buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_init_params tp{4u * 1024u * 1024u, nullptr, true};
    ggml_context* tmp = checked_ggml_init(tp);
    if (!tmp) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_cgraph* g = ggml_new_graph_custom(tmp, 512, false);
    ggml_tensor* in = ggml_new_tensor_2d(tmp, GGML_TYPE_F32, d, P);
    ggml_set_name(in, "pos_proj.pos_emb.in");
    ggml_set_input(in);
    for (int i = 0; i < n_layers; ++i) {
        ggml_tensor* p = ggml_mul_mat(tmp, m.weights.enc.blocks[size_t(i)].linear_pos_w, in);
        // The projection (d × P) is reshaped to (hd, heads, P), permuted to (hd, P, heads) and
        // made contiguous, so it matches the layout of the persistent tensor.
        p = ggml_cont(tmp, ggml_permute(tmp, ggml_reshape_4d(tmp, p, hd, e.n_heads, P, 1), 0, 2, 1, 3));
        // The copy into the persistent tensor is what keeps each layer's result after tmp is
        // freed.
        ggml_build_forward_expand(g, ggml_cpy(tmp, p, c.pos_proj[size_t(i)]));
    }
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g, "parakeet", __LINE__, -1)) {
        free_ggml_context(tmp);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(in, s.pos_buf.data(), 0, size_t(P) * size_t(d) * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_status cst = compute_sched_graph(s.sched, g);
    // tmp is freed on both outcomes. Only pos_proj_buffer holds the results.
    free_ggml_context(tmp);
    if (cst != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // pos_proj_len records the table length the memo covers. It is set only on success, and
    // free_memo puts it back to -1.
    c.pos_proj_len = P;
    return TRANSCRIBE_STATUS_OK;
}

// True only for a non-null tensor that has backend storage.
bool has_buffer(const ggml_tensor* t) { return t && t->buffer; }

} // namespace

// mel is mel-major, with n_mel_frames columns per mel bin. drop_extra is passed through to the
// graph builder. new_frames is how far consumed_frames advances. The speaker and background masks
// are used only when both are given, with n_mask entries each.
transcribe_status emit_streaming_chunk(ParakeetSession& s, const ParakeetModel& m, const float* mel, int n_mel_frames,
                                       int drop_extra, int new_frames, const float* spk_target,
                                       const float* background, int n_mask) {
    StreamState& st = stream_state(s);
    ParakeetStreamingCaches& c = st.caches;
    ChunkGraph& cg = st.chunk_graph;
    const auto& hp = m.hparams;
    const int n_layers = hp.encoder.n_layers;
    const ggml_type att_type = attention_type(s.kv_type);
    const int ci = c.chunk_index;
    const bool dbg = debug::enabled();
    const bool multitalker = spk_target && background;
    const std::vector<int> dbg_layers = dbg ? debug_layers(n_layers) : std::vector<int>{};
    char name[128];
    if (dbg) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.mel_in", ci);
        const int64_t shape[2] = {hp.fe.num_mels, n_mel_frames};
        debug::dump_host_f32(name, mel, int64_t(hp.fe.num_mels) * n_mel_frames, shape, 2, "streaming.mel_in");
        dump_cache_set(ci, dbg_layers, c.last_channel, c.last_time, "in", "streaming.cache_in");
    }

    // Cache inputs are always the persistent last_* tensors. The outputs come from the builder or
    // from the kept graph.
    StreamingEncoderCacheIO io;
    io.channel_in = c.last_channel;
    io.time_in = c.last_time;
    io.k_in = c.last_k;
    io.v_in = c.last_v;
    io.pos_proj = c.pos_proj;
    io.pos_len = c.pos_proj_len;

    EncoderBuild b;
    // The kept graph is reused only when every shape-setting input matches, the cache context is
    // the same one, and debug dumping is off.
    const bool reuse = !dbg && cg.valid && s.compute_ctx && s.sched && cg.n_mel_frames == n_mel_frames &&
                       cg.drop_extra == drop_extra && cg.pos_len == c.pos_proj_len && cg.att_type == int(att_type) &&
                       cg.multitalker == multitalker && cg.caches == c.ctx;
    if (reuse) {
        b.mel_in = cg.mel_in;
        b.attn_mask = cg.attn_mask;
        b.prompt_one_hot = cg.prompt_one_hot;
        b.spk_mask = cg.spk_mask;
        b.bg_mask = cg.bg_mask;
        b.out = cg.out;
        b.graph = cg.graph;
        io.channel_out = cg.channel_out;
        io.time_out = cg.time_out;
        io.k_out = cg.k_out;
        io.v_out = cg.v_out;
    } else {
        cg.clear();
        s.last_enc_out = nullptr;
        if (s.compute_ctx) free_ggml_context(s.compute_ctx);
        ggml_init_params ip{16u * 1024u * 1024u, nullptr, true};
        s.compute_ctx = checked_ggml_init(ip);
        if (!s.compute_ctx) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet stream: ggml_init compute_ctx failed");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        b = build_encoder_graph_streaming(s.compute_ctx, m.weights, hp, n_mel_frames, drop_extra, io, att_type,
                                          m.backend_name.c_str(), multitalker);
        if (!b.out || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (transcribe_status sched_st = ensure_scheduler(&s, &m); sched_st != TRANSCRIBE_STATUS_OK) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet stream: sched_new failed");
            return sched_st;
        }
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, b.graph, "parakeet", __LINE__, -1)) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet stream: alloc_graph failed");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // Only a graph without a pos_emb input is kept. One with it is rebuilt each time, and
        // after it runs the memo below is refilled, which changes pos_len anyway.
        if (!b.pos_emb && !dbg) {
            cg.graph = b.graph;
            cg.mel_in = b.mel_in;
            cg.attn_mask = b.attn_mask;
            cg.prompt_one_hot = b.prompt_one_hot;
            cg.spk_mask = b.spk_mask;
            cg.bg_mask = b.bg_mask;
            cg.out = b.out;
            cg.channel_out = io.channel_out;
            cg.time_out = io.time_out;
            cg.k_out = io.k_out;
            cg.v_out = io.v_out;
            cg.n_mel_frames = n_mel_frames;
            cg.drop_extra = drop_extra;
            cg.pos_len = io.pos_len;
            cg.att_type = int(att_type);
            cg.multitalker = multitalker;
            cg.caches = c.ctx;
            cg.valid = true;
        }
    }

    // Inputs.
    ggml_backend_tensor_set(b.mel_in, mel, 0, size_t(n_mel_frames) * size_t(hp.fe.num_mels) * sizeof(float));
    // The first k mask values are copied. Past them the target defaults to 1 and the background to
    // 0. For example n=10 with n_mask=4 copies 4 of each and leaves 6 at the defaults.
    if (multitalker && b.spk_mask) {
        const int64_t n = b.spk_mask->ne[1];
        const int64_t k = std::min<int64_t>(n, std::max(n_mask, 0));
        std::vector<float> target(size_t(n), 1.0f), bg(size_t(n), 0.0f);
        std::copy(spk_target, spk_target + k, target.begin());
        std::copy(background, background + k, bg.begin());
        ggml_backend_tensor_set(b.spk_mask, target.data(), 0, target.size() * sizeof(float));
        if (b.bg_mask) ggml_backend_tensor_set(b.bg_mask, bg.data(), 0, bg.size() * sizeof(float));
    }
    const int64_t K = b.attn_mask->ne[0], Q = b.attn_mask->ne[1];
    // The cache length in frames is read from the channel cache shape (d × t_cache). It is 0 when
    // there are no caches.
    const int64_t t_cache = c.last_channel.empty() ? 0 : c.last_channel[0]->ne[1];
    int P = 0;
    if (b.pos_emb) {
        P = int(b.pos_emb->ne[1]);
        // The positional table is centred at K-1, the position of the newest key.
        fastconformer::fill_positional_table(s.pos_buf, s.inv_freq, hp.encoder.d_model, P, K - 1);
        ggml_backend_tensor_set(b.pos_emb, s.pos_buf.data(), 0, s.pos_buf.size() * sizeof(float));
    }
    // The first key with real history is t_cache-channel_len. For example t_cache=70 with
    // channel_len=0 blocks keys 0..69. After a 14-frame chunk, channel_len is 14 and only keys
    // 0..55 stay blocked.
    fill_stream_mask(s.mask_buf, K, Q, c.att_left, c.att_right, t_cache - c.channel_len);
    ggml_backend_tensor_set(b.attn_mask, s.mask_buf.data(), 0, s.mask_buf.size() * sizeof(float));
    if (b.prompt_one_hot) {
        const transcribe_status pst =
            upload_prompt_one_hot(b.prompt_one_hot, hp, st.run_params.language, 1, "parakeet stream");
        if (pst != TRANSCRIBE_STATUS_OK) return pst;
    }

    configure_sched_n_threads(s.sched, s.n_threads);
    const ggml_status cst = compute_sched_graph(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        // The kept graph is dropped so the next call rebuilds it and does not rerun a graph whose
        // compute failed.
        cg.clear();
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet stream: graph_compute failed (%d)", int(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.last_enc_out = b.out;
    // The output frames are the keys minus the cache slots.
    const int64_t t_out = K - t_cache;
    const int64_t D = b.out->ne[0];
    s.enc_out.resize(size_t(t_out * D));
    ggml_backend_tensor_get(b.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (dbg) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.enc_out", ci);
        const int64_t shape2[2] = {t_out, D};
        const int64_t shape1[1] = {D};
        debug::dump_host_f32(name, s.enc_out.data(), int64_t(s.enc_out.size()), t_out == 1 ? shape1 : shape2,
                             t_out == 1 ? 1 : 2, "streaming.enc_out");
        dump_cache_set(ci, dbg_layers, io.channel_out, io.time_out, "out", "streaming.cache_out");
    }

    // Nothing is committed before the chunk has fully succeeded (its cache outputs exist and
    // the decode went through), so a retried chunk runs on the same state.
    const bool kv = !io.k_out.empty();
    // In attention-cache mode (k_out present) each layer needs time, k and v outputs. Otherwise it
    // needs time and channel outputs.
    for (int i = 0; i < n_layers; ++i) {
        const size_t j = size_t(i);
        const bool ok = has_buffer(io.time_out[j]) &&
                        (kv ? has_buffer(io.k_out[j]) && has_buffer(io.v_out[j]) : has_buffer(io.channel_out[j]));
        if (!ok) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug", i,
                    c.att_right);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
    }
    // The decode runs before the caches are copied, so a decode failure leaves the caches as they
    // were.
    const transcribe_status dst = decode_stream_frames(s, m, s.enc_out.data(), t_out, D);
    if (dst != TRANSCRIBE_STATUS_OK) return dst;
    // The outputs belong to compute_ctx. Copying them into the persistent tensors is what carries
    // them to the next chunk.
    for (size_t j = 0; j < size_t(n_layers); ++j) {
        if (kv) {
            ggml_backend_tensor_copy(io.k_out[j], c.last_k[j]);
            ggml_backend_tensor_copy(io.v_out[j], c.last_v[j]);
        } else {
            ggml_backend_tensor_copy(io.channel_out[j], c.last_channel[j]);
        }
        ggml_backend_tensor_copy(io.time_out[j], c.last_time[j]);
    }
    // The filled history grows by the chunk's output frames, capped at the cache size. For example
    // 56+14 gives 70, and 70+14 stays at 70.
    c.channel_len = int32_t(std::min<int64_t>(c.channel_len + t_out, t_cache));
    // Counted in mel frames, not encoder frames, because feed_cache_aware compares it against
    // feature frames.
    c.consumed_frames += new_frames;
    c.chunk_index += 1;

    // The memo is filled after the commit. If filling fails it is only logged: the chunk still
    // succeeds, free_memo leaves pos_len at -1, and positions keep coming from pos_emb.
    if (b.pos_emb && P != c.pos_proj_len) {
        const transcribe_status ms = fill_pos_memo(s, m, c, P);
        if (ms != TRANSCRIBE_STATUS_OK) {
            c.free_memo();
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                    transcribe_status_string(ms));
        }
    }
    if (dbg) {
        std::snprintf(name, sizeof(name), "stream.chunk.%d.channel_len", ci);
        const float v = float(c.channel_len);
        const int64_t shape[1] = {1};
        debug::dump_host_f32(name, &v, 1, shape, 1, "streaming.channel_len");
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::parakeet
