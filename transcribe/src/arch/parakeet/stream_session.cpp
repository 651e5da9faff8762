// Streaming sessions: the five stream slots, the geometry of both modes, the cache-aware caches
// and the session result rebuilt from the stream's tokens.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "api/c_records.h"
#include "backend/host_memory.h"
#include "arch/parakeet/results.h"
#include "arch/parakeet/stream.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::parakeet {
namespace {

// The PCM rate assumed for the received and committed times, independent of hp.fe.sample_rate.
constexpr int64_t k_stream_rate = 16000;

// Returns null when there is no session, no model, or no backend in the plan.
const ParakeetModel* loaded_model(const transcribe_session* s) {
    if (!s || !s->model) return nullptr;
    const auto* m = static_cast<const ParakeetModel*>(s->model);
    return m->plan.backends.empty() ? nullptr : m;
}

// 1 cache-aware, 2 buffered, 0 not a streaming model.
int stream_mode(const ParakeetModel& m) {
    switch (m.hparams.encoder.att_context_style) {
    case fastconformer::kChunkedLimited:
        return 1;
    case fastconformer::kChunkedLimitedWithRc:
        return 2;
    default:
        return 0;
    }
}

// The extension record, or null when there are no stream params.
const void* stream_ext(const transcribe_stream_params* sp) { return sp ? sp->ext : nullptr; }

// memcpy reads an int from any byte offset of the record without needing alignment.
int32_t read_i32(const void* record, size_t offset) {
    int32_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
    return v;
}

int64_t frame_samples(const ParakeetHParams& hp) {
    return int64_t(hp.encoder.subsampling_factor) * int64_t(hp.fe.hop_length);
}

// Times are held in microseconds and reported in milliseconds. Lag is received time minus
// committed time.
void fill_update(transcribe_stream_update* u, const transcribe_session& s, bool changed) {
    if (!u) return;
    u->changed = changed ? 1 : 0;
    u->revision = s.revision;
    u->received_ms = s.received_us / 1000;
    u->committed_ms = s.committed_us / 1000;
    u->lag_ms = (s.received_us - s.committed_us) / 1000;
}

// The right-context values of the training menu, separated by spaces, for the error log.
std::string menu_rights(const fastconformer::EncoderHParams& e) {
    std::string out;
    for (const auto& c : e.att_context_size_choices) out += std::to_string(c.second) + " ";
    return out;
}

std::string menu_list(const std::vector<int32_t>& v) {
    std::string out;
    for (int32_t x : v) out += std::to_string(x) + ",";
    return out;
}

// Returns the largest entry, or 0 for an empty menu or one with only negative entries.
int32_t largest_choice(const std::vector<int32_t>& v) {
    int32_t best = 0;
    for (int32_t x : v) best = std::max(best, x);
    return best;
}

bool in_menu(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The chunk's mel input: h history frames before `consumed`, then `fresh` frames from it, taken
// from features whose first column is absolute frame `dropped`.
void gather_chunk(const ParakeetSession& s, const ParakeetModel& m, int n_frames, int64_t dropped, int64_t consumed,
                  int h, int fresh, std::vector<float>& out) {
    // The output is mel-major (n_mels × total), the same layout as s.features, which has n_frames
    // columns.
    const int n_mels = m.hparams.fe.num_mels, total = h + fresh;
    out.assign(size_t(n_mels) * size_t(total), 0.0f);
    for (int j = 0; j < total; ++j) {
        // a is the absolute frame. Frames before the dropped audio or past the computed features
        // stay zero. For example the first chunk, with consumed=0 and h>0, starts with h zero
        // columns.
        const int64_t a = consumed - h + j;
        if (a < dropped || a - dropped >= n_frames) continue;
        for (int mel = 0; mel < n_mels; ++mel)
            out[size_t(mel) * total + j] = s.features[size_t(mel) * n_frames + size_t(a - dropped)];
    }
}

// Frees the cache buffer before its context and clears the tensor lists. Counters and the
// positional memo are left as they are.
void free_caches(ParakeetStreamingCaches& c) {
    if (c.buffer) ggml_backend_buffer_free(c.buffer);
    if (c.ctx) free_ggml_context(c.ctx);
    c.buffer = nullptr;
    c.ctx = nullptr;
    c.last_channel.clear();
    c.last_time.clear();
    c.last_k.clear();
    c.last_v.clear();
    c.ready = false;
}

} // namespace

// Releases this object's own cache and memo first. Then it takes the handles with exchange, so the
// source is left with null handles, pos_proj_len -1 and ready false, and its destructor frees
// nothing.
ParakeetStreamingCaches& ParakeetStreamingCaches::operator=(ParakeetStreamingCaches&& o) noexcept {
    if (this == &o) return *this;
    free_caches(*this);
    free_memo();
    ctx = std::exchange(o.ctx, nullptr);
    buffer = std::exchange(o.buffer, nullptr);
    last_channel = std::move(o.last_channel);
    last_time = std::move(o.last_time);
    last_k = std::move(o.last_k);
    last_v = std::move(o.last_v);
    pos_proj_ctx = std::exchange(o.pos_proj_ctx, nullptr);
    pos_proj_buffer = std::exchange(o.pos_proj_buffer, nullptr);
    pos_proj = std::move(o.pos_proj);
    pos_proj_len = std::exchange(o.pos_proj_len, -1);
    channel_len = o.channel_len;
    consumed_frames = o.consumed_frames;
    dropped_samples = o.dropped_samples;
    att_right = o.att_right;
    att_left = o.att_left;
    std::copy(o.new_frames, o.new_frames + 2, new_frames);
    std::copy(o.total_frames, o.total_frames + 2, total_frames);
    std::copy(o.drop_frames, o.drop_frames + 2, drop_frames);
    first_chunk = o.first_chunk;
    chunk_index = o.chunk_index;
    ready = std::exchange(o.ready, false);
    return *this;
}

ParakeetStreamingCaches::~ParakeetStreamingCaches() {
    free_caches(*this);
    free_memo();
}

// -1 marks "no memo". emit_streaming_chunk compares it with P, so the next chunk with a pos_emb
// input rebuilds the memo.
void ParakeetStreamingCaches::free_memo() {
    if (pos_proj_buffer) ggml_backend_buffer_free(pos_proj_buffer);
    if (pos_proj_ctx) free_ggml_context(pos_proj_ctx);
    pos_proj_buffer = nullptr;
    pos_proj_ctx = nullptr;
    pos_proj.clear();
    pos_proj_len = -1;
}

void forget_chunk_graph(StreamState* stream) {
    if (stream) stream->chunk_graph.clear();
}

// Creates the stream state on first use. Later calls share the same object.
StreamState& stream_state(ParakeetSession& s) {
    if (!s.stream) s.stream = std::make_shared<StreamState>();
    return *s.stream;
}

// Starts from the model's own left and right context. A right value of -1 keeps them. Any value of
// 0 or more must match a menu entry, and the first entry that matches also supplies the left
// context.
transcribe_status resolve_cache_aware_stream_geom(const ParakeetModel& m, const transcribe_stream_params* sp,
                                                  int32_t& att_left, int32_t& att_right) {
    const auto& e = m.hparams.encoder;
    att_left = e.att_context_left;
    att_right = e.att_context_right;
    const void* ext = stream_ext(sp);
    const transcribe_status st = transcribe_ext_check(ext, k_stream_ext_kind, 24);
    // A failed record check returns its error. No record means the defaults.
    if (st != TRANSCRIBE_STATUS_OK || !ext) return st;
    const int32_t want = read_i32(ext, offsetof(transcribe_parakeet_stream_ext, att_context_right));
    if (want < -1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
                "the model's training menu",
                want);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (want == -1) return TRANSCRIBE_STATUS_OK;
    for (const auto& c : e.att_context_size_choices) {
        if (c.second != want) continue;
        att_left = c.first;
        att_right = want;
        return TRANSCRIBE_STATUS_OK;
    }
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
            want, menu_rights(e).c_str());
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Defaults to the largest value in each menu. The extension gives millisecond values, which are
// turned into encoder frames. A value of -1 keeps the default for that field.
transcribe_status resolve_buffered_stream_geom(const ParakeetModel& m, const transcribe_stream_params* sp,
                                               int32_t& left, int32_t& chunk, int32_t& right) {
    const auto& hp = m.hparams;
    const auto& e = hp.encoder;
    // Encoder frame length in milliseconds, for example 8×160×1000/16000 = 80. The max guards
    // against a zero sample rate.
    const int64_t frame_ms = int64_t(e.subsampling_factor) * hp.fe.hop_length * 1000 / std::max(hp.fe.sample_rate, 1);
    // At least 1 ms, so the modulo and the division below never divide by zero.
    const int32_t t = int32_t(std::max<int64_t>(frame_ms, 1));
    left = largest_choice(e.att_chunk_left_choices);
    chunk = largest_choice(e.att_chunk_chunk_choices);
    right = largest_choice(e.att_chunk_right_choices);
    const void* ext = stream_ext(sp);
    const transcribe_status st = transcribe_ext_check(ext, k_buffered_stream_ext_kind, 32);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (ext) {
        const int32_t ms[3] = {read_i32(ext, offsetof(transcribe_parakeet_buffered_stream_ext, left_ms)),
                               read_i32(ext, offsetof(transcribe_parakeet_buffered_stream_ext, chunk_ms)),
                               read_i32(ext, offsetof(transcribe_parakeet_buffered_stream_ext, right_ms))};
        int32_t* fields[3] = {&left, &chunk, &right};
        for (int i = 0; i < 3; ++i) {
            if (ms[i] == -1) continue;
            // With 80 ms frames, 160 becomes 2 frames and 100 is rejected.
            if (ms[i] < -1 || ms[i] % t != 0) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                        "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                        "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                        "%d ms encoder frame.",
                        ms[0], ms[1], ms[2], t);
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            *fields[i] = ms[i] / t;
        }
    }
    // Every value must be in its menu and the chunk must be at least one frame.
    if (in_menu(e.att_chunk_left_choices, left) && in_menu(e.att_chunk_chunk_choices, chunk) &&
        in_menu(e.att_chunk_right_choices, right))
        return chunk >= 1 ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string allowed = "L=" + menu_list(e.att_chunk_left_choices) + " C=" +
                                menu_list(e.att_chunk_chunk_choices) + " R=" + menu_list(e.att_chunk_right_choices);
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
            "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s", left,
            chunk, right, allowed.c_str());
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Index 0 plans the first chunk, which has no history frames and drops nothing. Index 1 plans
// later chunks, which carry `pre` history frames. With sf=8, att_right=13 and the default pre and
// first: new frames are 112 and 112, the later total is 121, and drop=(9-1)/8+1=2.
CacheAwarePlan cache_aware_plan(const fastconformer::EncoderHParams& e, int32_t att_right) {
    const int32_t sf = e.subsampling_factor;
    const int32_t pre = e.streaming.pre_encode_cache_size > 0 ? e.streaming.pre_encode_cache_size : sf + 1;
    const int32_t first = e.streaming.sampling_frames_first > 0 ? e.streaming.sampling_frames_first : sf;
    int32_t drop = e.streaming.drop_extra_pre_encoded;
    if (drop <= 0 && pre > 0) drop = (pre - 1) / std::max(sf, 1) + 1;
    CacheAwarePlan p;
    p.new_frames[0] = sf * att_right + first;
    p.new_frames[1] = (att_right + 1) * sf;
    p.total_frames[0] = p.new_frames[0];
    p.total_frames[1] = p.new_frames[1] + pre;
    p.drop_frames[0] = 0;
    p.drop_frames[1] = drop;
    return p;
}

// Does nothing once ready is set, so the tensors are reused across streams. Each layer gets
// channel (d × t_cache), time (k1 × d), k and v (both d × t_cache). t_cache comes from the model's
// att_context_left, not from the chosen menu entry.
transcribe_status init_streaming_caches(ParakeetSession& s, const ParakeetModel& m) {
    ParakeetStreamingCaches& c = stream_state(s).caches;
    if (c.ready) return TRANSCRIBE_STATUS_OK;
    const auto& e = m.hparams.encoder;
    const int n_layer = int(m.weights.enc.blocks.size());
    const int d = e.d_model, t_cache = e.att_context_left;
    const int k1 = e.conv_context_left >= 0 ? e.conv_context_left : e.conv_kernel - 1;
    if (n_layer <= 0 || d <= 0 || t_cache <= 0 || k1 <= 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n_layer, d,
                t_cache, k1);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Metadata room for the four tensors per layer plus slack. The data goes into one backend
    // buffer on the first backend.
    ggml_init_params ip{ggml_tensor_overhead() * size_t(4 * n_layer + 8), nullptr, true};
    c.ctx = checked_ggml_init(ip);
    if (!c.ctx) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet stream init_caches: ggml_init failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    c.last_channel.assign(size_t(n_layer), nullptr);
    c.last_time.assign(size_t(n_layer), nullptr);
    c.last_k.assign(size_t(n_layer), nullptr);
    c.last_v.assign(size_t(n_layer), nullptr);
    for (int i = 0; i < n_layer; ++i) {
        struct Slot {
            std::vector<ggml_tensor*>* v;
            const char* fmt;
            int64_t a, b;
        };
        const Slot slots[4] = {{&c.last_channel, "stream.cache.last_channel.%d", d, t_cache},
                               {&c.last_time, "stream.cache.last_time.%d", k1, d},
                               {&c.last_k, "stream.cache.last_k.%d", d, t_cache},
                               {&c.last_v, "stream.cache.last_v.%d", d, t_cache}};
        for (const Slot& sl : slots) {
            ggml_tensor* t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, sl.a, sl.b);
            if (!t) {
                // A partial allocation is released, so ready stays false and a later call starts
                // over.
                free_caches(c);
                return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            }
            char name[64];
            std::snprintf(name, sizeof(name), sl.fmt, i);
            ggml_set_name(t, name);
            (*sl.v)[size_t(i)] = t;
        }
    }
    c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, m.plan.backends.front());
    if (!c.buffer) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        free_caches(c);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    c.channel_len = 0;
    c.consumed_frames = 0;
    c.ready = true;
    return TRANSCRIBE_STATUS_OK;
}

// A fresh decoder state: zeroed LSTM of the predictor's shape, last_token -1 and no frames
// decoded.
void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& m) {
    ParakeetStreamingDecoderState& d = stream_state(s).decoder;
    d.lstm.reset(m.hparams.predictor.n_layers, m.hparams.predictor.hidden);
    d.last_token = -1;
    d.frames_decoded = 0;
}

// Resolves the geometry into throwaway values only to report whether it is valid. Nothing is
// stored.
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* stream_params) {
    const ParakeetModel* m = loaded_model(session);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int mode = stream_mode(*m);
    if (mode == 0) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    int32_t a = 0, b = 0, c = 0;
    if (mode == 2) return resolve_buffered_stream_geom(*m, stream_params, a, b, c);
    return resolve_cache_aware_stream_geom(*m, stream_params, a, b);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params) {
    const ParakeetModel* m = loaded_model(session);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    debug::init();
    const int mode = stream_mode(*m);
    if (mode == 0) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    auto& s = static_cast<ParakeetSession&>(*session);
    StreamState& st = stream_state(s);
    const auto& hp = m->hparams;
    // The caller's record by its declared size over the defaults, as for every record.
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (run_params) {
        // Records shorter than 8 bytes are rejected. A longer record is copied over the defaults
        // up to its declared size, and then marked full-size.
        if (run_params->struct_size < 8) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        copy_record_prefix(rp, run_params, run_params->struct_size);
        rp.struct_size = sizeof rp;
    }
    st.stream_samples = 0;

    if (mode == 2) {
        int32_t left = 0, chunk = 0, right = 0;
        const transcribe_status g = resolve_buffered_stream_geom(*m, stream_params, left, chunk, right);
        if (g != TRANSCRIBE_STATUS_OK) return g;
        const int64_t fs = frame_samples(hp);
        // Sample counts are stored as int32, so the whole (L+C+R) window in samples must fit.
        if (fs <= 0 || int64_t(left + chunk + right) * fs > INT32_MAX) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        st.left_frames = left;
        st.chunk_frames = chunk;
        st.right_frames = right;
        st.left_samples = int32_t(left * fs);
        st.chunk_samples = int32_t(chunk * fs);
        st.right_samples = int32_t(right * fs);
        // The buffered mode starts with an empty window and no decoded window. It uses no cache
        // tensors.
        st.window_end = st.ctx_left = st.ctx_centre = st.ctx_right = 0;
        st.first_window_done = false;
        st.caches.chunk_index = 0;
        st.buffered = true;
        st.stream_pcm.clear();
        s.raw_tokens.clear();
        st.run_params = rp;
        reset_streaming_decoder_state(s, *m);
        return TRANSCRIBE_STATUS_OK;
    }

    st.buffered = false;
    int32_t att_left = 0, att_right = 0;
    const transcribe_status g = resolve_cache_aware_stream_geom(*m, stream_params, att_left, att_right);
    if (g != TRANSCRIBE_STATUS_OK) return g;
    const CacheAwarePlan plan = cache_aware_plan(hp.encoder, att_right);
    // A plan that consumes no frame would never advance: every feed would loop on it.
    if (att_right < 0 || plan.new_frames[0] < 1 || plan.new_frames[1] < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "parakeet: cache-aware stream needs att_context_right >= 0 (got %d; chunks of %d/%d mel frames)",
                att_right, plan.new_frames[0], plan.new_frames[1]);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    st.stream_pcm.clear();
    s.raw_tokens.clear();
    st.run_params = rp;
    // Only a warning: the stream continues single-speaker.
    if (rp.diarize == 2 && m->has_feature(6))
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN,
                "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
                "(use transcribe_run for multitalker)");
    const transcribe_status ci = init_streaming_caches(s, *m);
    if (ci != TRANSCRIBE_STATUS_OK) return ci;
    ParakeetStreamingCaches& c = st.caches;
    // Zeroes the caches, so a stream that reuses tensors from an earlier stream (init returned
    // early on ready) starts with no history.
    ggml_backend_buffer_clear(c.buffer, 0);
    c.channel_len = 0;
    c.consumed_frames = 0;
    c.dropped_samples = 0;
    reset_streaming_decoder_state(s, *m);
    c.att_right = att_right;
    c.att_left = att_left;
    std::copy(plan.new_frames, plan.new_frames + 2, c.new_frames);
    std::copy(plan.total_frames, plan.total_frames + 2, c.total_frames);
    std::copy(plan.drop_frames, plan.drop_frames + 2, c.drop_frames);
    c.first_chunk = true;
    c.chunk_index = 0;
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// Rebuilds the result and bumps the revision only when new tokens arrived.
void note_token_change(ParakeetSession& s, const ParakeetModel& m, size_t tokens_before, bool& changed) {
    changed = s.raw_tokens.size() != tokens_before;
    if (!changed) return;
    rebuild_streaming_result_text(s, m);
    s.revision += 1;
}

// Features are recomputed over all the retained PCM on every feed. A frontend result of 1 is
// reported as no change and treated as success.
transcribe_status feed_cache_aware(ParakeetSession& s, const ParakeetModel& m, size_t tokens_before,
                                   transcribe_stream_update* update) {
    StreamState& st = *s.stream;
    ParakeetStreamingCaches& c = st.caches;
    const auto& hp = m.hparams;
    int n_mels = 0, n_frames = 0;
    const int64_t t0 = ggml_time_us();
    const int fst = m.frontend->compute(st.stream_pcm.data(), st.stream_pcm.size(), s.features, n_mels, n_frames,
                                        s.n_threads, 0);
    if (fst == 1) {
        fill_update(update, s, false);
        return TRANSCRIBE_STATUS_OK;
    }
    if (fst != 0) return static_cast<transcribe_status>(fst);
    s.t_frontend_us += ggml_time_us() - t0;

    // dropped_samples is kept a multiple of hop, so this is exact. Feature column j is absolute
    // frame dropped+j.
    const int64_t dropped = c.dropped_samples / hp.fe.hop_length;
    // The number of frames past the chunk that must exist so the last frame's FFT window is
    // complete, that is ceil(n_fft/2 / hop). For example n_fft=512 with hop=160 gives 2.
    const int64_t lookahead = (hp.fe.n_fft / 2 + hp.fe.hop_length - 1) / hp.fe.hop_length;
    std::vector<float> chunk;
    for (;;) {
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
        const int k = c.first_chunk ? 0 : 1;
        // Stops when the unconsumed frames cannot cover a full chunk plus the lookahead.
        if (dropped + n_frames - c.consumed_frames < c.new_frames[k] + lookahead) break;
        const int h = c.total_frames[k] - c.new_frames[k];
        gather_chunk(s, m, n_frames, dropped, c.consumed_frames, h, c.new_frames[k], chunk);
        const int64_t t1 = ggml_time_us();
        const transcribe_status cs = emit_streaming_chunk(s, m, chunk.data(), c.total_frames[k], c.drop_frames[k],
                                                          c.new_frames[k], nullptr, nullptr, 0);
        if (cs != TRANSCRIBE_STATUS_OK) return cs;
        // Cleared only after the chunk succeeds, so a retry uses the first-chunk plan again.
        c.first_chunk = false;
        s.t_encoder_us += ggml_time_us() - t1;
    }
    bool changed = false;
    note_token_change(s, m, tokens_before, changed);

    // Keep only what the next chunk's history frames need.
    int64_t keep = (c.consumed_frames - (c.total_frames[1] - c.new_frames[1])) * hp.fe.hop_length - hp.fe.n_fft / 2 -
                   c.dropped_samples;
    if (keep > 0) {
        // Rounding down to whole hops keeps dropped_samples/hop exact.
        keep -= keep % hp.fe.hop_length;
        if (keep > 0 && keep <= int64_t(st.stream_pcm.size())) {
            st.stream_pcm.erase(st.stream_pcm.begin(), st.stream_pcm.begin() + keep);
            c.dropped_samples += keep;
        }
    }
    // The committed time is the consumed mel frames times the hop, over the sample rate.
    s.committed_us = int64_t(hp.fe.hop_length) * c.consumed_frames * 1000000 / hp.fe.sample_rate;
    fill_update(update, s, changed);
    return TRANSCRIBE_STATUS_OK;
}

// The first window needs C+R new samples and later windows need C. Windows run until the stream
// lacks enough samples past window_end.
transcribe_status feed_buffered(ParakeetSession& s, const ParakeetModel& m, size_t tokens_before,
                                transcribe_stream_update* update) {
    StreamState& st = *s.stream;
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    bool ran = false;
    for (;;) {
        const int64_t need = st.chunk_samples + (st.first_window_done ? 0 : st.right_samples);
        if (st.window_end + need > int64_t(st.stream_pcm.size())) break;
        const transcribe_status cs = emit_buffered_chunk(s, m, need, false, 0);
        if (cs != TRANSCRIBE_STATUS_OK) return cs;
        ran = true;
        if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    }
    bool changed = false;
    note_token_change(s, m, tokens_before, changed);
    // The end of the last decoded centre, at 16 kHz. For example after the first window,
    // window_end=C+R and ctx_right=R, so C samples are committed.
    if (ran) s.committed_us = (st.window_end - st.ctx_right) * 1000000 / k_stream_rate;
    fill_update(update, s, changed);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

// Samples are appended and counted before the model is checked, so received time counts them even
// when the call then fails.
transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update) {
    if (!session || n_samples < 0 || (!samples && n_samples > 0)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<ParakeetSession&>(*session);
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    StreamState& st = stream_state(s);
    if (n_samples > 0) st.stream_pcm.insert(st.stream_pcm.end(), samples, samples + n_samples);
    st.stream_samples += n_samples;
    s.received_us = st.stream_samples * 1000000 / k_stream_rate;
    const ParakeetModel* m = loaded_model(session);
    if (!m || !m->frontend || stream_mode(*m) == 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const size_t tokens_before = s.raw_tokens.size();
    if (st.buffered) return feed_buffered(s, *m, tokens_before, update);
    // The cache-aware mode needs caches set up by stream_begin.
    if (!st.caches.ready) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return feed_cache_aware(s, *m, tokens_before, update);
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    const ParakeetModel* m = loaded_model(session);
    if (!m || !m->frontend || stream_mode(*m) == 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = static_cast<ParakeetSession&>(*session);
    StreamState& st = stream_state(s);
    const auto& hp = m->hparams;
    const size_t tokens_before = s.raw_tokens.size();
    if (st.buffered) {
        // Runs one last window if audio remains past window_end or right context is still
        // undecoded. It covers the rest of the stream and pads it with R zero samples.
        if (st.window_end < int64_t(st.stream_pcm.size()) || st.ctx_right > 0) {
            if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
            const transcribe_status cs = emit_buffered_chunk(s, *m, int64_t(st.stream_pcm.size()) - st.window_end, true,
                                                             st.right_samples);
            if (cs != TRANSCRIBE_STATUS_OK) return cs;
        }
    } else if (!st.stream_pcm.empty()) {
        if (!st.caches.ready) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        ParakeetStreamingCaches& c = st.caches;
        int n_mels = 0, n_frames = 0;
        const int fst = m->frontend->compute(st.stream_pcm.data(), st.stream_pcm.size(), s.features, n_mels, n_frames,
                                             s.n_threads, 0);
        // A frontend result of 1 means nothing to flush, and rem stays 0.
        if (fst > 1) return static_cast<transcribe_status>(fst);
        const int64_t dropped = c.dropped_samples / hp.fe.hop_length;
        // The final chunk takes every remaining frame with no lookahead requirement, after h
        // history frames.
        const int64_t rem = fst == 0 ? dropped + n_frames - c.consumed_frames : 0;
        if (rem >= 1) {
            const int k = c.first_chunk ? 0 : 1;
            const int h = c.total_frames[k] - c.new_frames[k];
            std::vector<float> chunk;
            gather_chunk(s, *m, n_frames, dropped, c.consumed_frames, h, int(rem), chunk);
            const transcribe_status cs =
                emit_streaming_chunk(s, *m, chunk.data(), h + int(rem), c.drop_frames[k], int(rem), nullptr, nullptr, 0);
            if (cs != TRANSCRIBE_STATUS_OK) return cs;
            c.first_chunk = false;
        }
    }
    // The result is rebuilt if tokens changed or none exists yet. Finalizing always commits all
    // received audio and bumps the revision.
    if (s.raw_tokens.size() != tokens_before || !s.has_result) rebuild_streaming_result_text(s, *m);
    s.committed_us = s.received_us;
    s.revision += 1;
    if (update) {
        update->changed = s.has_result ? 1 : 0;
        update->revision = s.revision;
        update->received_ms = update->committed_ms = s.received_us / 1000;
        update->lag_ms = 0;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Clears the audio and the stream counters. Decoder state, tokens and cache tensors are left as
// they are.
void stream_reset(transcribe_session* session) {
    if (!session) return;
    auto& s = static_cast<ParakeetSession&>(*session);
    StreamState& st = stream_state(s);
    st.stream_pcm.clear();
    st.stream_samples = 0;
    // The counters index the dropped audio: new audio starts again at frame and sample 0.
    st.caches.consumed_frames = 0;
    st.caches.dropped_samples = 0;
    st.window_end = st.ctx_left = st.ctx_centre = st.ctx_right = 0;
    st.first_window_done = false;
    s.received_us = s.committed_us = 0;
}

// The decode works on copies of the LSTM state and last token, so a failed decode leaves the
// stream's decoder unchanged. frames_decoded tells the decoder how many frames came before this
// batch.
transcribe_status decode_stream_frames(ParakeetSession& s, const ParakeetModel& m, const float* enc, int64_t count,
                                       int64_t d) {
    ParakeetStreamingDecoderState& dec = stream_state(s).decoder;
    LstmState lstm = dec.lstm;
    int last_token = dec.last_token;
    std::vector<TdtToken> fresh;
    const int st = decode_rnnt_greedy_streaming(m.decoder, enc, int(count), int(d), lstm, last_token,
                                                int(dec.frames_decoded), s.n_threads, fresh);
    if (st != 0) return static_cast<transcribe_status>(st);
    dec.lstm = std::move(lstm);
    dec.last_token = last_token;
    s.raw_tokens.insert(s.raw_tokens.end(), fresh.begin(), fresh.end());
    dec.frames_decoded += count;
    return TRANSCRIBE_STATUS_OK;
}

void rebuild_streaming_result_text(ParakeetSession& s, const ParakeetModel& m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    if (s.raw_tokens.empty()) {
        s.has_result = false;
        s.result_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        return;
    }
    const StreamState& st = stream_state(s);
    const auto& hp = m.hparams;
    // Milliseconds per encoder frame, for example 8×1000×160/16000 = 80. A token at frame 10
    // lasting 2 frames then spans 800 to 960 ms.
    const double mpf =
        double(hp.encoder.subsampling_factor) * 1000.0 * double(hp.fe.hop_length) / double(hp.fe.sample_rate);
    const bool keep = st.run_params.keep_special_tokens;
    std::vector<int32_t> kept, all;
    for (const TdtToken& t : s.raw_tokens) {
        all.push_back(t.id);
        if (!keep && is_strippable_special(m.tok, t.id)) continue;
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = m.tok.decode(&t.id, 1);
        e.confidence = t.confidence;
        e.t0_ms = std::llround(double(t.frame) * mpf);
        e.t1_ms = std::llround(double(t.frame + t.duration) * mpf);
        e.segment = 0;
        e.word = -1;
        // In buffered mode an end time past the received audio, for example from zero padding, is
        // clamped to it, and the start time is clamped so it is never after the end.
        if (st.buffered) {
            e.t1_ms = std::min(e.t1_ms, s.received_us / 1000);
            e.t0_ms = std::min(e.t0_ms, e.t1_ms);
        }
        s.tokens.push_back(std::move(e));
        kept.push_back(t.id);
    }
    s.text = m.tok.decode(kept.data(), int(kept.size()));
    normalize_transcript_whitespace(s.text);
    // raw_text decodes every token, including those left out of text and tokens.
    s.raw_text = m.tok.decode(all.data(), int(all.size()));
    s.has_result = true;
    s.result_timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

} // namespace transcribe::parakeet
