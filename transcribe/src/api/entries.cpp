// The entries every computing slot of a family's table passes through (arch/slots.h): what
// transcribe_run gives, kept here once for run, batch, stream and the other roles' calls.
#include "api/entries.h"

#include <limits>
#include <utility>

#include "api/c_records.h"
#include "api/errors.h"
#include "api/vad.h"
#include "arch/arch.h"

namespace transcribe {

namespace {

thread_local const SessionCore* t_entered = nullptr;

// What the session keeps after a call that went well: the scratch of a run or a batch is
// released as transcribe_run releases it; a stream keeps its graphs between feeds, and the
// voice-activity, language and speaker sessions keep their schedulers from call to call.
enum class Scratch { Release, Keep };

void release(SessionCore& s, const char* where) {
    try {
        s.release_scratch();
    } catch (...) {
        log_teardown_exception(where);
    }
}

// `call` as an entry into `s`, once its input passed `admit` (1 when it does not). Inside an entry
// on `s` already, `call` alone: the outer entry keeps the promises. A session of null is the
// family's to refuse, and nothing that throws leaves.
template <typename Admit, typename Call>
transcribe_status enter(SessionCore* s, const char* where, Scratch after, Admit admit, Call call) {
    if (s != nullptr && entered(*s)) return call();
    if (!admit()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (s == nullptr) {
        try {
            return call();
        } catch (...) {
            return translate_current_exception(where);
        }
    }
    const SessionEntry entry(*s);
    transcribe_status st;
    try {
        st = call();
    } catch (...) {
        return translate_session_exception(*s, where);
    }
    if (after == Scratch::Release) release(*s, where);
    return st;
}

bool finite(const float* samples, int64_t count) {
    if (samples == nullptr || count <= 0) return true; // the family refuses what is missing
    for (; count > std::numeric_limits<int>::max(); count -= std::numeric_limits<int>::max())
        if (!all_finite(samples, std::numeric_limits<int>::max())) return false;
    return all_finite(samples, int(count));
}

// A stream's workers stay ready from its start to its end (SessionPool::keep_ready).
void keep_stream_threads(transcribe_session* s, bool on) {
    if (s != nullptr) s->pool.keep_ready(on);
}

// The samples a voice-activity score reads: n_frames of the model's frame.
int64_t vad_samples(const transcribe_vad_session* s, int64_t n_frames) {
    const transcribe_model* m = s != nullptr ? s->model : nullptr;
    if (m == nullptr || m->arch == nullptr || m->arch->vad_ops == nullptr || n_frames <= 0) return 0;
    const int frame = m->arch->vad_ops->vad_frame_samples(m);
    if (frame <= 0 || n_frames > std::numeric_limits<int64_t>::max() / frame) return 0;
    return n_frames * frame;
}

} // namespace

SessionEntry::SessionEntry(SessionCore& session) noexcept
    : previous_(std::exchange(t_entered, &session)), threads_(session.pool_in_use()) {}

SessionEntry::~SessionEntry() { t_entered = previous_; }

bool entered(const SessionCore& session) { return t_entered == &session; }

transcribe_status RunEntry::call(Fn fn, transcribe_session* s, const float* samples, int count,
                                 const transcribe_run_params* params) {
    return enter(
        s, "run", Scratch::Release, [&] { return finite(samples, count); },
        [&] { return fn(s, samples, count, params); });
}

transcribe_status BatchEntry::call(Fn fn, transcribe_session* s, const float* const* samples, const int* counts,
                                   int n, const transcribe_run_params* params) {
    const auto admit = [&] {
        if (samples == nullptr || counts == nullptr) return true;
        for (int i = 0; i < n; ++i)
            if (!finite(samples[i], counts[i])) return false;
        return true;
    };
    return enter(s, "run_batch", Scratch::Release, admit, [&] { return fn(s, samples, counts, n, params); });
}

transcribe_status StreamBeginEntry::call(Fn fn, transcribe_session* s, const transcribe_run_params* params,
                                         const transcribe_stream_params* stream) {
    return enter(
        s, "stream_begin", Scratch::Keep, [] { return true; },
        [&] {
            const transcribe_status st = fn(s, params, stream);
            keep_stream_threads(s, st == TRANSCRIBE_STATUS_OK);
            return st;
        });
}

transcribe_status StreamFeedEntry::call(Fn fn, transcribe_session* s, const float* samples, int count,
                                        transcribe_stream_update* update) {
    return enter(
        s, "stream_feed", Scratch::Keep, [&] { return finite(samples, count); },
        [&] { return fn(s, samples, count, update); });
}

transcribe_status StreamFinalizeEntry::call(Fn fn, transcribe_session* s, transcribe_stream_update* update) {
    // The stream ends however the call goes: its workers rest as the entry ends.
    keep_stream_threads(s, false);
    return enter(
        s, "stream_finalize", Scratch::Release, [] { return true; }, [&] { return fn(s, update); });
}

void StreamResetEntry::call(Fn fn, transcribe_session* s) {
    keep_stream_threads(s, false);
    // A reset has no answer: what failed is logged.
    enter(
        s, "stream_reset", Scratch::Release, [] { return true; },
        [&] {
            fn(s);
            return TRANSCRIBE_STATUS_OK;
        });
}

transcribe_status VadScoreEntry::call(Fn fn, transcribe_vad_session* s, const float* samples, int64_t n_frames,
                                      float* probs) {
    return enter(
        s, "vad_score", Scratch::Keep, [&] { return finite(samples, vad_samples(s, n_frames)); },
        [&] { return fn(s, samples, n_frames, probs); });
}

transcribe_status VadResetEntry::call(Fn fn, transcribe_vad_session* s) {
    return enter(
        s, "vad_reset", Scratch::Keep, [] { return true; },
        [&] {
            fn(s);
            return TRANSCRIBE_STATUS_OK;
        });
}

transcribe_status LangidRunEntry::call(Fn fn, transcribe_langid_session* s, const float* samples, int count,
                                       std::vector<float>& scores) {
    return enter(
        s, "langid_run", Scratch::Keep, [&] { return finite(samples, count); },
        [&] { return fn(s, samples, count, scores); });
}

transcribe_status DiarizeRunEntry::call(Fn fn, transcribe_diarize_session* s, const float* samples, int count,
                                        const transcribe_diarize_params* params, DiarizeProbs& out) {
    return enter(
        s, "diarize_run", Scratch::Keep, [&] { return finite(samples, count); },
        [&] { return fn(s, samples, count, params, out); });
}

} // namespace transcribe
