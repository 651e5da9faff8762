// The stream slots: parameters and their extension, a new stream, feeding samples with one
// incremental step per processing interval, the closing step, and dropping a stream.
#include <algorithm>
#include <cstddef>

#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/stream.h"
#include "debug/debug_dump.h"
#include "debug/log.h"

namespace transcribe::voxtral_realtime {
namespace {

// The update record's header: struct_size, changed and revision. Later fields are written only
// when the caller's record reaches them.
constexpr uint64_t k_update_min_size = offsetof(transcribe_stream_update, revision) + sizeof(int32_t);

// A session counts only if it has a model with at least one back-end in its plan; every slot
// treats anything else as an invalid argument.
const Model* model_of(const transcribe_session* s) {
    const auto* m = s ? static_cast<const Model*>(s->model) : nullptr;
    return m && !m->plan.backends.empty() ? m : nullptr;
}

// Accepted delays are -1 (the model default), 1 through 15, or 30.
bool delay_allowed(int32_t d) { return d == -1 || (d >= 1 && d <= 15) || d == 30; }

// ext stays null until transcribe_ext_check accepts the raw pointer. A null extension then passes
// with no further checks. A present one must carry an allowed delay and an interval of at least
// -1, where -1 means the default.
transcribe_status check_ext(const transcribe_stream_params* stream, const transcribe_voxtral_realtime_stream_ext*& ext) {
    ext = nullptr;
    const void* raw = stream ? stream->ext : nullptr;
    const transcribe_status st = transcribe_ext_check(raw, k_stream_ext_kind, 24);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    ext = static_cast<const transcribe_voxtral_realtime_stream_ext*>(raw);
    if (ext && (!delay_allowed(ext->num_delay_tokens) || ext->process_interval_ms < -1))
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return TRANSCRIBE_STATUS_OK;
}

// A null update is allowed; a present one must at least reach the end of its revision field.
transcribe_status check_update(const transcribe_stream_update* u) {
    return u && u->struct_size < k_update_min_size ? TRANSCRIBE_STATUS_BAD_STRUCT_SIZE : TRANSCRIBE_STATUS_OK;
}

// changed and revision are always written. Each 64-bit field after them is written only when the
// caller's struct_size covers it, so a smaller record is never written past its end.
void write_update(transcribe_stream_update* u, bool changed, int32_t revision, int64_t received_ms,
                  int64_t committed_ms) {
    if (u == nullptr) return;
    u->changed = changed ? 1 : 0;
    u->revision = revision;
    auto fits = [&](size_t offset) { return u->struct_size >= offset + sizeof(int64_t); };
    if (fits(offsetof(transcribe_stream_update, received_ms))) u->received_ms = received_ms;
    if (fits(offsetof(transcribe_stream_update, committed_ms))) u->committed_ms = committed_ms;
    if (fits(offsetof(transcribe_stream_update, lag_ms))) u->lag_ms = 0;
}

// All samples the caller has fed: those already dropped from pcm plus those still held.
int64_t samples_fed(const StreamState& st) { return st.samples_dropped + int64_t(st.pcm.size()); }

// Resets audio, encoder and decoder progress to nothing; delay, interval, convolution caches and
// the KV caches are handled by the callers.
void clear_stream(StreamState& st) {
    st.pcm.clear();
    st.len_at_step = 0;
    st.ring_fill = 0;
    st.ring_base = 0;
    st.frames_done = 0;
    st.mel_consumed = 0;
    st.samples_dropped = 0;
    st.tokens_dropped = 0;
    st.emb.clear();
    st.tokens.clear();
    st.tokens_produced = 0;
    st.prefilled = false;
    st.cur = 0;
    st.last = 0;
    st.eos = false;
    st.warned = false;
    // -1 means the closing step has not yet fixed how many audio tokens the audio yields.
    st.final_tokens = -1;
}

} // namespace

// Checks only for a usable model and a valid extension; nothing in the session changes.
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* stream) {
    if (model_of(session) == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_voxtral_realtime_stream_ext* ext = nullptr;
    return check_ext(stream, ext);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* stream) {
    const Model* m = model_of(session);
    if (m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    const HParams& hp = m->hparams;
    const transcribe_voxtral_realtime_stream_ext* ext = nullptr;
    transcribe_status st = check_ext(stream, ext);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The step encodes chunks of up to 512 frames after keeping the window in the ring.
    if (hp.enc_sliding_window > k_enc_ring - 512 || 512 % hp.proj_downsample != 0) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral_realtime stream_begin: encoder sliding window %d or downsample factor %d cannot be streamed "
                "(window at most 1024, factor dividing 512)",
                hp.enc_sliding_window, hp.proj_downsample);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    StreamState& ss = s.stream;
    // Everything an earlier stream left on this session is cleared before the new settings apply.
    clear_stream(ss);
    // A missing extension, or -1 in a field, selects the model's default delay and a 1000 ms
    // processing interval.
    ss.delay = ext && ext->num_delay_tokens != -1 ? ext->num_delay_tokens : hp.default_delay_tokens;
    ss.interval_ms = ext && ext->process_interval_ms != -1 ? ext->process_interval_ms : 1000;
    ss.prefill_logits.clear();
    ss.gen8_logits.clear();
    ss.t_mel_us = ss.t_conv_us = ss.t_enc_us = ss.t_enc_compute_us = ss.t_dec_us = 0;
    // Convolution carry: two mel frames for the first convolution and one enc_d_model row for the
    // second. Both start at zero before the first chunk.
    ss.conv0_cache.assign(size_t(2) * size_t(hp.enc_num_mel_bins), 0.0f);
    ss.conv1_cache.assign(size_t(hp.enc_d_model), 0.0f);
    s.received_us = 0;
    // The encoder ring is reallocated at k_enc_ring positions on every begin and then zeroed.
    ss.enc_ring.free();
    if (!causal_lm::kv_init(ss.enc_ring, m->plan.primary, k_enc_ring, hp.enc_head_dim, hp.enc_n_heads,
                            hp.enc_n_layers, GGML_TYPE_F32)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                "voxtral_realtime stream_begin: encoder KV cache allocation failed \xE2\x80\x94 out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(ss.enc_ring.buf, 0);
    // Every decoder step attends over the whole ring, and the ring's length decides how that
    // attention is summed (a long view is cut into chunks by its length). A ring as long as the
    // cache would follow whatever an earlier run grew the cache to, and the same stream would
    // compute other bits than on a new session: so the ring is the window, at least a new
    // session's cache, and rows of the cache beyond it stay unused.
    const int32_t ring = std::max(hp.dec_sliding_window, k_initial_cache);
    // The decoder cache is kept when it already has at least the ring's rows; it is reallocated
    // only when it is absent or smaller.
    if (s.kv.k == nullptr || s.kv.n_ctx < ring) {
        s.kv.free();
        if (!causal_lm::kv_init(s.kv, m->plan.primary, ring, hp.dec_head_dim, hp.dec_n_kv_heads,
                                hp.dec_n_layers, kv_cache_type(s.kv_type))) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR,
                    "voxtral_realtime stream_begin: decoder KV cache allocation failed \xE2\x80\x94 out of memory.");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }
    // Zeroed in every case so no rows left by an earlier run remain.
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.n_used = s.kv.n_prefill = 0;
    // Steps map decoder position p to cache row p % ring_len.
    ss.ring_len = ring;
    // The scales take the delay, so they are computed after it is chosen and before any step.
    st = compute_ada_scales(s, *m, ss.delay);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    debug::init();
    return TRANSCRIBE_STATUS_OK;
}

// Appends samples, then runs one step once interval_ms of audio has arrived since the last step.
// E.g. a 1000 ms interval at 16 kHz needs 16000 new samples, and an interval of 0 steps on every
// call.
transcribe_status stream_feed(transcribe_session* session, const float* samples, int count,
                              transcribe_stream_update* update) {
    const Model* m = model_of(session);
    if (m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    // The abort check comes before any samples are taken.
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    transcribe_status st = check_update(update);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    StreamState& ss = s.stream;
    // Null or non-positive input adds nothing; such a call steps only when the interval is 0.
    if (count > 0 && samples != nullptr) ss.pcm.insert(ss.pcm.end(), samples, samples + count);
    const int64_t rate = std::max(1, m->hparams.fe.sample_rate);
    // Counts samples already dropped too. A sample rate below 1 is treated as 1 so the division
    // cannot be by zero.
    s.received_us = samples_fed(ss) * 1000000 / rate;
    bool changed = false;
    const int64_t len = int64_t(ss.pcm.size()) + ss.samples_dropped;
    if (len - ss.len_at_step >= int64_t(ss.interval_ms) * rate / 1000) {
        st = stream_process(s, *m, false, &changed);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // The mark moves only after a successful step, so the audio of a failed step stays due for
        // the next feed.
        ss.len_at_step = len;
    }
    // Reported times are whole milliseconds, truncated from the session's microsecond counters.
    write_update(update, changed, s.revision, s.received_us / 1000, s.committed_us / 1000);
    return TRANSCRIBE_STATUS_OK;
}

// The closing step pads the tail and decodes the remaining audio tokens. Received and committed
// time are both reported as all audio fed, with changed set.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
    const Model* m = model_of(session);
    if (m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<Session*>(session);
    if (s.abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    transcribe_status st = check_update(update);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = stream_process(s, *m, true, nullptr);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t ms = samples_fed(s.stream) * 1000 / std::max(1, m->hparams.fe.sample_rate);
    write_update(update, true, s.revision, ms, ms);
    return TRANSCRIBE_STATUS_OK;
}

// Frees the encoder ring and the convolution caches. The decoder cache stays with the session, and
// a later begin reuses it when it is large enough.
void stream_reset(transcribe_session* session) {
    if (session == nullptr) return;
    StreamState& ss = static_cast<Session*>(session)->stream;
    clear_stream(ss);
    ss.delay = -1;
    ss.enc_ring.free();
    ss.conv0_cache.clear();
    ss.conv1_cache.clear();
}

} // namespace transcribe::voxtral_realtime
