/*
 * Turns the exception currently being handled into a status and a log line, and can release a
 * session's scratch on the way. translate_session_exception releases the scratch first and then
 * classifies. This works because the original exception is still the current one inside the
 * caller's catch block.
 */
#include "api/errors.h"

#include <exception>
#include <new>

#include "api/model.h"
#include "debug/log.h"

namespace transcribe {

transcribe_status translate_current_exception(const char* where) noexcept {
    try {
        // Rethrowing is how the current exception's type gets tested. With no exception active,
        // this calls std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: out of memory", where);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: caught backend exception: %s", where, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: caught unknown backend exception", where);
    }
    // Only bad_alloc maps to OUT_OF_MEMORY; every other exception, known or unknown, ends here.
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
}

transcribe_status translate_session_exception(SessionCore& session, const char* where) noexcept {
    // release_scratch_quietly catches its own throws, so the exception rethrown next is still the
    // one the caller caught.
    release_scratch_quietly(session, where);
    return translate_current_exception(where);
}

void release_scratch_quietly(SessionCore& session, const char* where) noexcept {
    try {
        session.release_scratch();
    } catch (...) {
        log_teardown_exception(where);
    }
}

void log_teardown_exception(const char* where) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, "%s: caught backend exception during teardown: %s", where, e.what());
    } catch (...) {
        log_msg(TRANSCRIBE_LOG_LEVEL_WARN, "%s: caught unknown backend exception during teardown", where);
    }
}

} // namespace transcribe
