// The entries every computing slot of a family's table passes through (arch/slots.h): what
// transcribe_run gives, kept here once for run, batch, stream and the other roles' calls.
#include "api/entries.h"

#include <limits>
#include <utility>

#include "api/c_records.h"
#include "api/vad.h"
#include "arch/arch.h"

namespace transcribe {

namespace {

thread_local const SessionCore* t_entered = nullptr;

// A slot called inside an entry on its own session is the family's function alone: the outer
// entry keeps the promises once.
bool inside(const SessionCore* s) { return s != nullptr && entered(*s); }

// A session a family can compute on: one of a model (enter refuses a null session).
bool usable(const SessionCore* s) { return s->model != nullptr; }

// A session holds one stream or none: open from a begin that succeeded until its finalize or its
// reset, however those go. While it is open a run or a batch would overwrite what the stream
// keeps in the session, so they are refused; once it has ended, a feed or a finalize would
// continue it over whatever ran since, so they are refused until the next begin.
bool stream_open(const transcribe_session* s) { return s != nullptr && s->streaming == 1; }

void open_stream(transcribe_session& s) { s.streaming = 1; }

void end_stream(transcribe_session* s) {
    if (s == nullptr) return;
    s->streaming = 0;
}

// The samples a voice-activity score reads, n_frames of the model's frame; -1 when that is not a
// count the family can take (no frame length, or more samples than the address space holds).
int64_t vad_samples(const transcribe_vad_session* s, int64_t n_frames) {
    const transcribe_model* m = s != nullptr ? s->model : nullptr;
    if (m == nullptr || m->arch == nullptr || m->arch->vad_ops == nullptr || n_frames < 0) return -1;
    const int frame = m->arch->vad_ops->vad_frame_samples(m);
    if (frame <= 0 || n_frames > std::numeric_limits<int64_t>::max() / int64_t(sizeof(float)) / frame) return -1;
    return n_frames * frame;
}

} // namespace

bool readable(const float* samples, int64_t count) {
    if (count < 0) return false;
    return count == 0 || (samples != nullptr && all_finite(samples, count));
}

SessionEntry::SessionEntry(SessionCore& session) noexcept
    : previous_(std::exchange(t_entered, &session)), threads_(session.pool_in_use()) {}

SessionEntry::~SessionEntry() { t_entered = previous_; }

bool entered(const SessionCore& session) { return t_entered == &session; }

transcribe_status RunEntry::call(Fn fn, transcribe_session* s, const float* samples, int count,
                                 const transcribe_run_params* params) {
    if (inside(s)) return fn(s, samples, count, params);
    const auto admit = [&] { return usable(s) && count > 0 && readable(samples, count) && !stream_open(s); };
    return enter(s, "run", admit, [&] { return fn(s, samples, count, params); }, release_always);
}

transcribe_status BatchEntry::call(Fn fn, transcribe_session* s, const float* const* samples, const int* counts,
                                   int n, const transcribe_run_params* params) {
    if (inside(s)) return fn(s, samples, counts, n, params);
    // Missing arrays, members and lengths are the family's to answer (some leave an empty member
    // out of the batch); what a member holds must be finite.
    const auto admit = [&] {
        if (!usable(s) || stream_open(s)) return false;
        if (samples == nullptr || counts == nullptr) return true;
        for (int i = 0; i < n; ++i)
            if (samples[i] != nullptr && counts[i] > 0 && !all_finite(samples[i], counts[i])) return false;
        return true;
    };
    return enter(s, "run_batch", admit, [&] { return fn(s, samples, counts, n, params); }, release_always);
}

transcribe_status StreamBeginEntry::call(Fn fn, transcribe_session* s, const transcribe_run_params* params,
                                         const transcribe_stream_params* stream) {
    if (inside(s)) return fn(s, params, stream);
    // A begin starts the stream over: one that fails leaves none open.
    end_stream(s);
    return enter(
        s, "stream_begin", [&] { return usable(s); },
        [&] {
            const transcribe_status st = fn(s, params, stream);
            if (st == TRANSCRIBE_STATUS_OK) open_stream(*s);
            return st;
        },
        release_on_throw);
}

transcribe_status StreamFeedEntry::call(Fn fn, transcribe_session* s, const float* samples, int count,
                                        transcribe_stream_update* update) {
    if (inside(s)) return fn(s, samples, count, update);
    const auto admit = [&] { return usable(s) && stream_open(s) && readable(samples, count); };
    return enter(s, "stream_feed", admit, [&] { return fn(s, samples, count, update); }, release_on_throw);
}

transcribe_status StreamFinalizeEntry::call(Fn fn, transcribe_session* s, transcribe_stream_update* update) {
    if (inside(s)) return fn(s, update);
    if (!stream_open(s)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The stream ends however the call goes.
    end_stream(s);
    return enter(s, "stream_finalize", [&] { return usable(s); }, [&] { return fn(s, update); }, release_always);
}

transcribe_status StreamResetEntry::call(Fn fn, transcribe_session* s) {
    if (inside(s)) {
        fn(s);
        return TRANSCRIBE_STATUS_OK;
    }
    // The stream ends whether or not the family's reset goes through.
    end_stream(s);
    return enter(
        s, "stream_reset", [&] { return usable(s); },
        [&] {
            fn(s);
            return TRANSCRIBE_STATUS_OK;
        },
        release_always);
}

transcribe_status VadScoreEntry::call(Fn fn, transcribe_vad_session* s, const float* samples, int64_t n_frames,
                                      float* probs) {
    if (inside(s)) return fn(s, samples, n_frames, probs);
    const auto admit = [&] {
        const int64_t n = vad_samples(s, n_frames);
        return n >= 0 && (n_frames == 0 || probs != nullptr) && readable(samples, n);
    };
    return enter(s, "vad_score", admit, [&] { return fn(s, samples, n_frames, probs); }, release_on_throw);
}

transcribe_status VadResetEntry::call(Fn fn, transcribe_vad_session* s) {
    const auto reset = [&] {
        fn(s);
        return TRANSCRIBE_STATUS_OK;
    };
    if (inside(s)) return reset();
    return enter(s, "vad_reset", [&] { return usable(s); }, reset, release_on_throw);
}

transcribe_status LangidRunEntry::call(Fn fn, transcribe_langid_session* s, const float* samples, int count,
                                       std::vector<float>& scores) {
    if (inside(s)) return fn(s, samples, count, scores);
    const auto admit = [&] { return usable(s) && readable(samples, count); };
    return enter(s, "langid_run", admit, [&] { return fn(s, samples, count, scores); }, release_on_throw);
}

transcribe_status DiarizeRunEntry::call(Fn fn, transcribe_diarize_session* s, const float* samples, int count,
                                        const transcribe_diarize_params* params, DiarizeProbs& out) {
    if (inside(s)) return fn(s, samples, count, params, out);
    const auto admit = [&] { return usable(s) && readable(samples, count); };
    return enter(s, "diarize_run", admit, [&] { return fn(s, samples, count, params, out); }, release_on_throw);
}

} // namespace transcribe
