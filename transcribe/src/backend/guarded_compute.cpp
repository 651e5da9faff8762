#include "backend/guarded_compute.h"

#include <new>

#include "backend/op_failures.h"

namespace transcribe {

namespace {

ggml_status refusal_thrown(ggml_status status) {
    if (status == GGML_STATUS_ALLOC_FAILED) throw std::bad_alloc();
    return status;
}

} // namespace

ggml_status guarded_compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    const OpFailures failures(graph);
    const ggml_status status = ggml_backend_sched_graph_compute(sched, graph);
    // The graph ran to its end: its back-ends are sound, only its results are not.
    failures.raise();
    return refusal_thrown(status);
}

ggml_status guarded_compute(ggml_backend_t backend, ggml_cgraph* graph) {
    const OpFailures failures(graph);
    const ggml_status status = ggml_backend_graph_compute(backend, graph);
    failures.raise();
    return refusal_thrown(status);
}

} // namespace transcribe
