// The streaming voice-activity interface over a model's VadOps.
#include "api/vad.h"

#include <cstring>

#include "arch/arch.h"
#include "api/c_records.h"
#include "api/entries.h"
#include "api/errors.h"

namespace transcribe {
namespace {

// Null when the session has no model or the model has no family table. The callers' preconditions
// reject that case instead of dereferencing it.
const VadOps* ops_of(const transcribe_vad_session* s) {
    return s->model && s->model->arch ? s->model->arch->vad_ops : nullptr;
}

// Empties the per-feed outputs that transcribe_vad_get_result and transcribe_vad_probs read back,
// so they describe only the latest feed.
void clear_feed_output(transcribe_vad_session& s) {
    s.probs.clear();
    s.entries.clear();
    s.first_frame = 0;
    s.t_frontend_us = 0;
    s.t_encoder_us = 0;
    s.t_decoder_us = 0;
}

// Drops the stream and resets the model state; a throwing reset leaves reset_pending set
// so that the next feed tries again before it scores anything.
void restart_stream(transcribe_vad_session& s, const VadOps& ops, const char* where) {
    // The buffered partial-frame samples and the frame count belong to the old stream, so they are
    // dropped along with the model state.
    s.pending.clear();
    s.frames_scored = 0;
    s.reset_pending = true;
    try {
        ops.vad_reset(&s);
        s.reset_pending = false;
    } catch (...) {
        log_teardown_exception(where);
    }
}

// Puts the session back into a clean stream when a feed fails or throws.
class VadFailureGuard {
public:
    // Holds references only, so the session and the ops must outlive the guard; feed keeps it on
    // its own stack.
    VadFailureGuard(transcribe_vad_session& s, const VadOps& ops) : s_(s), ops_(ops) {}
    ~VadFailureGuard() {
        if (dismissed_) return;
        clear_feed_output(s_);
        restart_stream(s_, ops_, "transcribe_vad_cleanup");
    }
    VadFailureGuard(const VadFailureGuard&) = delete;
    VadFailureGuard& operator=(const VadFailureGuard&) = delete;
    // Called on each successful return of feed. Any early return or exception leaves the guard
    // armed, so the outputs are wiped and the stream is restarted.
    void dismiss() { dismissed_ = true; }

private:
    transcribe_vad_session& s_;
    const VadOps& ops_;
    bool dismissed_ = false;
};

transcribe_status feed(transcribe_vad_session& s, const VadOps& ops, const float* samples, int count) {
    // Asked before the guard exists, so a throw here leaves the stream untouched instead of
    // restarting it.
    const int frame = ops.vad_frame_samples(s.model);
    VadFailureGuard guard(s, ops);
    clear_feed_output(s);
    // A reset that threw earlier is retried before scoring. If it throws again, the guard's
    // restart_stream tries once more and keeps the flag set when that also fails.
    if (s.reset_pending) {
        s.pending.clear();
        s.frames_scored = 0;
        ops.vad_reset(&s);
        s.reset_pending = false;
    }
    // The stream index of probs[0]. After 10 frames scored by earlier feeds, this feed's first
    // probability belongs to frame 10.
    s.first_frame = s.frames_scored;
    // An empty feed succeeds after any pending reset and keeps the buffered samples.
    if (count == 0) {
        guard.dismiss();
        return TRANSCRIBE_STATUS_OK;
    }
    // A non-positive frame size cannot divide the stream, and the armed guard clears the outputs
    // and restarts the stream.
    if (frame <= 0) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const float* data = samples;
    size_t n = size_t(count);
    std::vector<float> joined;
    // Leftover samples from the last feed go in front of the new ones, so a frame can straddle two
    // feeds. With nothing pending, the caller's buffer is scored in place.
    if (!s.pending.empty()) {
        joined.reserve(s.pending.size() + n);
        joined.assign(s.pending.begin(), s.pending.end());
        joined.insert(joined.end(), samples, samples + count);
        data = joined.data();
        n = joined.size();
    }
    // Only whole frames are scored. With a frame of 512, 100 pending and 1000 new samples, n =
    // 1100 gives k = 2 and leaves 76 samples pending.
    const size_t k = n / size_t(frame);
    if (k >= 1) {
        s.probs.resize(k);
        const transcribe_status st = ops.vad_score(&s, data, int64_t(k), s.probs.data());
        // A failing score returns with the guard armed, which discards the pending samples and
        // restarts the stream.
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    // The remainder, always shorter than one frame, becomes the new pending buffer.
    std::vector<float> rest(data + k * size_t(frame), data + n);
    s.pending.swap(rest);
    // Advanced only after scoring succeeds, so the next feed's first_frame is this one's plus k.
    s.frames_scored += int64_t(k);
    guard.dismiss();
    return TRANSCRIBE_STATUS_OK;
}

} // namespace
} // namespace transcribe

extern "C" {

void transcribe_vad_session_params_init(transcribe_vad_session_params* params) {
    if (params) transcribe::zero_with_size(params);
}

void transcribe_vad_result_init(transcribe_vad_result* result) {
    if (result) transcribe::zero_with_size(result);
}

// Once out is known to be non-null, *out stays null on every failure, and a session whose first
// reset fails is deleted rather than returned.
transcribe_status transcribe_vad_session_init(transcribe_model* model, const transcribe_vad_session_params* params,
                                              transcribe_vad_session** out) {
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe::VadOps* ops = model->arch ? model->arch->vad_ops : nullptr;
    // The model must both declare the VAD role and have a family with VAD operations.
    if ((model->roles & TRANSCRIBE_ROLE_VAD) == 0 || ops == nullptr) return TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
    int32_t n_threads = 0;
    if (params != nullptr) {
        // Null params mean the defaults (n_threads 0). A record shorter than the minimum size is
        // rejected instead of being read past its end.
        if (params->struct_size < TRANSCRIBE_VAD_SESSION_PARAMS_MIN_SIZE) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        if (params->n_threads < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        n_threads = params->n_threads;
    }
    transcribe_vad_session* session = nullptr;
    try {
        // A throwing allocation becomes a status here; a null return is reported as out of memory
        // below.
        session = ops->vad_new_session();
    } catch (...) {
        return transcribe::translate_current_exception("transcribe_vad_session_init");
    }
    if (session == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    session->model = model;
    session->n_threads = n_threads;
    // The first reset runs through enter so that a throw from the family becomes a status.
    const transcribe_status st = transcribe::enter(
        session, "transcribe_vad_session_init", [] { return true; },
        [&] {
            ops->vad_reset(session);
            return TRANSCRIBE_STATUS_OK;
        },
        transcribe::release_on_throw);
    if (st != TRANSCRIBE_STATUS_OK) {
        delete session;
        return st;
    }
    *out = session;
    return TRANSCRIBE_STATUS_OK;
}

// Deleting null is a no-op, so a null session is accepted.
void transcribe_vad_session_free(transcribe_vad_session* session) { delete session; }

transcribe_status transcribe_vad_stream_feed(transcribe_vad_session* session, const float* samples, int count) {
    using namespace transcribe;
    // ops is looked up before enter so that the precondition can reject a session whose model has
    // no VAD operations.
    const VadOps* ops = session != nullptr ? ops_of(session) : nullptr;
    return enter(
        session, "transcribe_vad_stream_feed", [&] { return ops != nullptr && readable(samples, count); },
        [&] { return feed(*session, *ops, samples, count); }, release_on_throw);
}

void transcribe_vad_stream_reset(transcribe_vad_session* session) {
    using namespace transcribe;
    const VadOps* ops = session != nullptr ? ops_of(session) : nullptr;
    // The reset cannot fail: what the family's reset throws is logged, and the next feed resets
    // before it scores anything (restart_stream).
    enter(
        session, "transcribe_vad_stream_reset", [&] { return ops != nullptr; },
        [&] {
            restart_stream(*session, *ops, "transcribe_vad_stream_reset");
            return TRANSCRIBE_STATUS_OK;
        },
        release_on_throw);
}

// Fills a zeroed full record and copies only the caller's struct_size bytes of it, so a shorter
// caller record receives just the fields it has room for.
transcribe_status transcribe_vad_get_result(const transcribe_vad_session* session, transcribe_vad_result* out) {
    if (session == nullptr || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < TRANSCRIBE_VAD_RESULT_MIN_SIZE) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    transcribe_vad_result full;
    std::memset(&full, 0, sizeof full);
    // Echoed back so the caller sees the size it passed.
    full.struct_size = out->struct_size;
    full.n_probs = static_cast<int32_t>(session->probs.size());
    full.first_frame = session->first_frame;
    full.n_entries = static_cast<int32_t>(session->entries.size());
    transcribe::copy_record_prefix(*out, &full, out->struct_size);
    return TRANSCRIBE_STATUS_OK;
}

// Points into the session's probabilities of the most recent feed, n_probs of them. Null when that
// feed scored no whole frame.
const float* transcribe_vad_probs(const transcribe_vad_session* session) {
    if (session == nullptr || session->probs.empty()) return nullptr;
    return session->probs.data();
}

} // extern "C"
