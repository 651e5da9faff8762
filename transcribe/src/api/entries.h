#pragma once
// A call into a session: what every entry point keeps, the C interface's and the family tables'
// alike (arch/slots.h). The slots' entries are in entries.cpp; the C interface's entry points
// (transcribe_run, the voice-activity calls) pass through the same `enter`.
#include "api/errors.h"
#include "api/model.h"
#include "backend/host_memory.h"

namespace transcribe {

// For the length of an entry point's call on `session`: the session's pool is the calling
// thread's, and the session counts as entered on this thread, so that a slot called inside (the
// C interface around a family's slot) adds nothing of its own and its failures reach the caller's
// own handling; the compute contexts made on this thread reuse one buffer (ContextBufferReuse),
// freed as the call returns. Never throws.
class SessionEntry {
public:
    explicit SessionEntry(SessionCore& session) noexcept;
    ~SessionEntry();
    SessionEntry(const SessionEntry&) = delete;
    SessionEntry& operator=(const SessionEntry&) = delete;

private:
    const SessionCore* previous_;
    SessionPool::Use threads_;
    ContextBufferReuse contexts_;
};

// Whether the calling thread is inside an entry on `session` now.
bool entered(const SessionCore& session);

// `count` samples a family can read: there when there are any, and every one finite.
bool readable(const float* samples, int64_t count);

// When a call leaves the session's scratch released, asked once the call has returned (false) or
// thrown (true). A run, a batch and the end of a stream release it always; a stream between its
// feeds, and the voice-activity, language and speaker sessions, keep their graphs and schedulers
// from call to call and release them only when a call throws.
inline bool release_always(bool) { return true; }
inline bool release_on_throw(bool threw) { return threw; }

// `call` as an entry point named `where` into `session`: refused with 1 when there is no session,
// or when `admit` says no (the input is not what the family can take), and nothing is called
// then. Otherwise `call` runs with the session entered (SessionEntry); what it
// throws becomes 7 for exhausted memory or 8 for anything else, logged under `where`; the scratch
// is released when `release_after` says so. Nothing that throws leaves.
template <typename Session, typename Admit, typename Call, typename Release>
transcribe_status enter(Session* session, const char* where, Admit&& admit, Call&& call,
                        Release&& release_after) noexcept {
    if (session == nullptr || !admit()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    SessionCore& core = *session;
    const SessionEntry entry(core);
    transcribe_status st;
    try {
        st = call();
    } catch (...) {
        return release_after(true) ? translate_session_exception(core, where) : translate_current_exception(where);
    }
    if (release_after(false)) release_scratch_quietly(core, where);
    return st;
}

} // namespace transcribe
