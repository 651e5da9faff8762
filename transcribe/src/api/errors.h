#pragma once
// No exception crosses the C interface: entry points translate what they catch here.
#include "transcribe.h"

namespace transcribe {

// Call only inside a catch block: logs the caught exception for entry point `where` and
// answers 7 for exhausted memory, 8 for anything else.
transcribe_status translate_current_exception(const char* where) noexcept;

class SessionCore;

// The same for a call on `session` that keeps its scratch between calls: first releases the
// scratch (SessionCore::release_scratch), so that the session's next call runs as if nothing had
// happened.
transcribe_status translate_session_exception(SessionCore& session, const char* where) noexcept;

// Call only inside a catch block of a tear-down path: logs at warning level and swallows.
void log_teardown_exception(const char* where) noexcept;

// SessionCore::release_scratch for entry point `where`, as a tear-down: what it throws is logged.
void release_scratch_quietly(SessionCore& session, const char* where) noexcept;

} // namespace transcribe
