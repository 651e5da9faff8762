#pragma once
// A call into a session: what every entry point keeps, the C interface's and the family tables'
// alike (arch/slots.h). The implementations are in entries.cpp.
#include "api/model.h"

namespace transcribe {

// For the length of an entry point's call on `session`: the session's pool is the calling
// thread's, and the session counts as entered on this thread, so that a slot called inside (the
// C interface around a family's slot) adds nothing of its own and its failures reach the caller's
// own handling. Never throws.
class SessionEntry {
public:
    explicit SessionEntry(SessionCore& session) noexcept;
    ~SessionEntry();
    SessionEntry(const SessionEntry&) = delete;
    SessionEntry& operator=(const SessionEntry&) = delete;

private:
    const SessionCore* previous_;
    SessionPool::Use threads_;
};

// Whether the calling thread is inside an entry on `session` now.
bool entered(const SessionCore& session);

} // namespace transcribe
