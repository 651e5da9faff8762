/*
 * Wraps ggml's free functions so a throw during teardown is logged as a warning and swallowed
 * instead of escaping. Each wrapper ignores null handles.
 */
#include "backend/backend_teardown.h"

#include <exception>
#include <stdexcept>

#include "api/env.h"
#include "backend/host_memory.h"
#include "backend/scheduler.h"
#include "debug/log.h"

namespace transcribe {

namespace {

// The free runs before the fault injection, so with the switch set the resource is really released
// and the throw only exercises the catch paths.
template <typename F> void contained_free(const char* what, F&& free_fn) {
    try {
        free_fn();
        // Any non-empty value injects the fault, "0" included: this is not an on/off flag.
        if (env::str("TRANSCRIBE_TEST_TEARDOWN_THROW"))
            throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    } catch (const std::exception& e) {
        log_msg(2, "%s threw during teardown (contained; resource may leak): %s", what, e.what());
    } catch (...) {
        log_msg(2, "%s threw an unknown exception during teardown (contained; resource may leak)", what);
    }
}

} // namespace

void safe_backend_free(ggml_backend_t backend) {
    if (backend) contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer) contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (!sched) return;
    contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    // Forgotten even when the free threw, so no freed scheduler stays recorded.
    forget_sched(sched);
}

void release_compute_scratch(ggml_backend_sched_t& sched, ggml_context*& ctx) {
    safe_sched_free(sched);
    sched = nullptr;
    if (ctx) {
        try {
            // Errors from freeing the context are dropped without a log; ctx is nulled either way.
            free_ggml_context(ctx);
        } catch (...) {
        }
        ctx = nullptr;
    }
}

} // namespace transcribe
