#include "runtime/graph_session.h"

#include <algorithm>

#include "backend/backend.h"
#include "backend/host_memory.h"
#include "backend/scheduler.h"
#include "debug/log.h"
#include "runtime/threads.h"

namespace transcribe {

bool reset_compute_ctx(SessionCore& session, size_t bytes) {
    if (session.compute_ctx) free_ggml_context(session.compute_ctx);
    ggml_init_params ip{bytes, nullptr, true};
    session.compute_ctx = checked_ggml_init(ip);
    return session.compute_ctx != nullptr;
}

transcribe_status sched_failure_status(const SessionCore& session) {
    return session.backends.empty() ? TRANSCRIBE_STATUS_BACKEND_ERROR : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

namespace {

// A scheduler's first room. ggml reserves some 21 KB a node of it (host_memory.h), probed first
// past 32 MB (new_sized_sched), and a session's scheduler lives for one call (a run's scratch), so
// every run makes it again: a room of a few thousand nodes was a large part of a small model's
// short run, and most of it under ASan. The graphs of the smallest models fit in this one; a
// larger graph grows it (fit_sched_to_graph) before it is allocated.
constexpr size_t k_first_sched_nodes = 256;

ggml_backend_sched_t new_session_sched(SessionCore& session, const std::vector<ggml_backend_t>& model_backends,
                                       size_t nodes) {
    if (session.backends.empty()) session.backends = backends_on_same_devices(model_backends);
    if (session.backends.empty() || session.backends.size() != model_backends.size()) return nullptr;
    return new_sized_sched(session.backends.data(), static_cast<int>(session.backends.size()),
                           std::min(nodes, k_first_sched_nodes));
}

} // namespace

transcribe_status ensure_session_sched(SessionCore& session, const std::vector<ggml_backend_t>& backends, int nodes,
                                       const char* fail_msg) {
    if (session.sched) return TRANSCRIBE_STATUS_OK;
    session.sched = new_session_sched(session, backends, static_cast<size_t>(nodes));
    if (session.sched != nullptr) return TRANSCRIBE_STATUS_OK;
    return fail_msg ? fail_with(sched_failure_status(session), fail_msg) : sched_failure_status(session);
}

bool alloc_session_graph(SessionCore& session, ggml_cgraph* graph, const char* tag) {
    ggml_backend_sched_reset(session.sched);
    return alloc_sched_graph(session.sched, graph, tag, __LINE__, -1);
}

bool compute_session_graph(SessionCore& session, ggml_cgraph* graph) {
    configure_sched_n_threads(session.sched, session.n_threads);
    return compute_sched_graph(session.sched, graph) == GGML_STATUS_SUCCESS;
}

StepThreads& session_step_threads(SessionCore& session) {
    session.decode_threads.reset(bounded_threads(session.n_threads));
    return session.decode_threads;
}

ggml_status compute_session_step(SessionCore& session, ggml_cgraph* graph) {
    return compute_step(session.sched, graph, session_step_threads(session));
}

transcribe_status fail_with(transcribe_status status, const char* msg) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", msg);
    return status;
}

} // namespace transcribe
