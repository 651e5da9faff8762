/*
 * Holds small session helpers around the graph scheduler. They rebuild the compute context, create
 * the scheduler on demand, allocate one graph at a time, compute with the session's thread count,
 * and take a host-side argmax.
 */
#include "blocks/audio_lm/session_steps.h"

#include "backend/scheduler.h"
#include "backend/host_memory.h"
#include "runtime/threads.h"
#include "runtime/graph_session.h"

namespace transcribe::audio_lm {

transcribe_status reset_compute_ctx(SessionCore& s, int mib) {
    if (s.compute_ctx) free_ggml_context(s.compute_ctx);
    // The third field is no_alloc, so the context holds only tensor and graph headers of up to mib
    // MiB, and the scheduler supplies the tensor data.
    ggml_init_params ip{static_cast<size_t>(mib) * 1024 * 1024, nullptr, true};
    s.compute_ctx = checked_ggml_init(ip);
    return s.compute_ctx ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

transcribe_status ensure_sched(SessionCore& s, const BackendPlan& plan) {
    return ensure_session_sched(s, plan.backends, 16384, nullptr);
}

bool alloc_graph(SessionCore& s, ggml_cgraph* graph, const char* tag, int line) {
    // Resetting first drops the previous graph's allocation before this graph is placed.
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, tag, line, -1);
}

ggml_status compute(SessionCore& s, ggml_cgraph* graph) {
    // The session's thread count is applied before every compute.
    configure_sched_n_threads(s.sched, s.n_threads);
    return compute_sched_graph(s.sched, graph);
}

// Ties keep the lowest index, and n must be at least 1.
int host_argmax(const float* values, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

} // namespace transcribe::audio_lm
