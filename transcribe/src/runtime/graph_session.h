#pragma once
// The steps every encoder run repeats on a session: a fresh no-allocation compute context,
// the scheduler created on first use, allocation and computation, and failure lines.
#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "api/model.h"

namespace transcribe {

// Replaces the session's compute context by a no-allocation one of `bytes`; false on failure.
bool reset_compute_ctx(SessionCore& session, size_t bytes);

// Why the session's scheduler could not be made: 8 when its back-end objects could not be made,
// else 7 (the host had no memory for the scheduler).
transcribe_status sched_failure_status(const SessionCore& session);

// Creates the session's scheduler on first use (not parallel, operation offload on) over its own
// back-end objects on the devices of `backends`, made with it and kept until the session ends.
// It starts with room for `nodes` (the family's largest graph) or fewer; every graph is allocated
// through alloc_sched_graph, which grows it to the graph, so callers hold it only as the
// session's `sched`. Every scheduler a session computes on comes from here, so no two
// sessions share a back-end's compute state. When that fails, logs `fail_msg` (unless null) and
// returns sched_failure_status.
transcribe_status ensure_session_sched(SessionCore& session, const std::vector<ggml_backend_t>& backends, int nodes,
                                       const char* fail_msg);

// Resets the scheduler and allocates the graph on it (`tag` names the call site in logs).
bool alloc_session_graph(SessionCore& session, ggml_cgraph* graph, const char* tag);

// Sets the session's thread count on the scheduler and computes; true on success.
bool compute_session_graph(SessionCore& session, ggml_cgraph* graph);

// The session's decode_threads, set to choose between its thread count and one.
StepThreads& session_step_threads(SessionCore& session);

// Computes one per-token decode step on the session's count or on one thread, whichever has been
// the faster lately (the session's decode_threads).
ggml_status compute_session_step(SessionCore& session, ggml_cgraph* graph);

// Logs `msg` as an error and returns `status`.
transcribe_status fail_with(transcribe_status status, const char* msg);

} // namespace transcribe
