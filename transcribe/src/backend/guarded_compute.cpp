#include "backend/guarded_compute.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include "backend/op_failures.h"
#include "debug/log.h"

namespace transcribe {

namespace {

// Objects set aside for good: back-ends whose computation threw (guarded_compute), schedulers
// whose allocation threw (backend/scheduler.h). A fixed table, because what fills it is usually a
// lack of memory; a growing list takes what it cannot hold. Nothing here is ever freed: the
// objects stay reachable, so a leak check passes them over, and no later object can reuse an
// address.
constexpr size_t k_abandoned_slots = 1024;
std::mutex& t_abandoned_mutex = *new std::mutex;
const void* t_abandoned[k_abandoned_slots] = {};
size_t t_abandoned_count = 0;
std::vector<const void*>& t_abandoned_overflow = *new std::vector<const void*>;

bool abandoned_locked(const void* object) {
    for (size_t i = 0; i < t_abandoned_count; ++i)
        if (t_abandoned[i] == object) return true;
    for (const void* o : t_abandoned_overflow)
        if (o == object) return true;
    return false;
}

} // namespace

ggml_status guarded_compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    const OpFailures failures(graph);
    ggml_status status;
    try {
        status = ggml_backend_sched_graph_compute(sched, graph);
    } catch (...) {
        const int n = sched ? ggml_backend_sched_get_n_backends(sched) : 0;
        for (int i = 0; i < n; ++i) set_aside_for_good(ggml_backend_sched_get_backend(sched, i));
        throw;
    }
    // The graph ran to its end: its back-ends are sound, only its results are not.
    failures.raise();
    return status;
}

ggml_status guarded_compute(ggml_backend_t backend, ggml_cgraph* graph) {
    const OpFailures failures(graph);
    ggml_status status;
    try {
        status = ggml_backend_graph_compute(backend, graph);
    } catch (...) {
        set_aside_for_good(backend);
        throw;
    }
    failures.raise();
    return status;
}

void set_aside_for_good(const void* object) noexcept {
    if (!object) return;
    std::lock_guard<std::mutex> lock(t_abandoned_mutex);
    if (abandoned_locked(object)) return;
    if (t_abandoned_count < k_abandoned_slots) {
        t_abandoned[t_abandoned_count++] = object;
        return;
    }
    try {
        t_abandoned_overflow.push_back(object);
    } catch (...) {
        log_msg(3, "no memory to set aside a failed back-end or scheduler: freeing its session may crash");
    }
}

bool backend_abandoned(ggml_backend_t backend) {
    if (!backend) return false;
    std::lock_guard<std::mutex> lock(t_abandoned_mutex);
    return abandoned_locked(backend);
}

} // namespace transcribe
