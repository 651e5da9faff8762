#include "backend/backend_teardown.h"

#include <exception>
#include <stdexcept>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/env.h"
#include "backend/host_memory.h"
#include "backend/host_pages.h"
#include "ggml.h"
#include "debug/log.h"

namespace transcribe {

namespace {

constexpr uint64_t k_never_logged = std::numeric_limits<uint64_t>::max();

// Created at start-up, never destroyed: schedulers may be freed during static destruction.
std::mutex& t_scratch_mutex = *new std::mutex;
std::map<ggml_backend_sched_t, std::vector<uint64_t>>& t_scratch_high_water =
    *new std::map<ggml_backend_sched_t, std::vector<uint64_t>>;

// Back-ends set aside by guarded_compute. A fixed table, because what fills it is usually a lack
// of memory; a growing list takes what it cannot hold. Nothing here is ever freed: the back-ends
// stay reachable, so a leak check passes them over, and no later back-end can reuse an address.
constexpr size_t k_abandoned_slots = 1024;
std::mutex& t_abandoned_mutex = *new std::mutex;
ggml_backend_t t_abandoned[k_abandoned_slots] = {};
size_t t_abandoned_count = 0;
std::vector<ggml_backend_t>& t_abandoned_overflow = *new std::vector<ggml_backend_t>;

bool abandoned_locked(ggml_backend_t backend) {
    for (size_t i = 0; i < t_abandoned_count; ++i)
        if (t_abandoned[i] == backend) return true;
    for (ggml_backend_t b : t_abandoned_overflow)
        if (b == backend) return true;
    return false;
}

void abandon(ggml_backend_t backend) noexcept {
    if (!backend) return;
    std::lock_guard<std::mutex> lock(t_abandoned_mutex);
    if (abandoned_locked(backend)) return;
    if (t_abandoned_count < k_abandoned_slots) {
        t_abandoned[t_abandoned_count++] = backend;
        return;
    }
    try {
        t_abandoned_overflow.push_back(backend);
    } catch (...) {
        log_msg(3, "no memory to set aside a failed back-end: freeing its session may crash");
    }
}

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

ggml_status guarded_compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    try {
        return ggml_backend_sched_graph_compute(sched, graph);
    } catch (...) {
        const int n = sched ? ggml_backend_sched_get_n_backends(sched) : 0;
        for (int i = 0; i < n; ++i) abandon(ggml_backend_sched_get_backend(sched, i));
        throw;
    }
}

ggml_status guarded_compute(ggml_backend_t backend, ggml_cgraph* graph) {
    try {
        return ggml_backend_graph_compute(backend, graph);
    } catch (...) {
        abandon(backend);
        throw;
    }
}

bool backend_abandoned(ggml_backend_t backend) {
    if (!backend) return false;
    std::lock_guard<std::mutex> lock(t_abandoned_mutex);
    return abandoned_locked(backend);
}

void safe_backend_free(ggml_backend_t backend) {
    if (backend && !backend_abandoned(backend)) contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer) contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched_t sched) {
    if (!sched) return;
    contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    try {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        t_scratch_high_water.erase(sched);
    } catch (...) {
    }
}

void release_compute_scratch(ggml_backend_sched_t& sched, ggml_context*& ctx) {
    safe_sched_free(sched);
    sched = nullptr;
    if (ctx) {
        try {
            free_ggml_context(ctx);
        } catch (...) {
        }
        ctx = nullptr;
    }
}

bool alloc_sched_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag, int line,
                       long long extent) {
    // When the scheduler must grow a buffer and the host refuses the memory, ggml's allocator goes
    // on to place the graph in the buffer it could not get, and crashes. Reserving first turns
    // that into a failure the caller answers with "out of memory".
    if (!ggml_backend_sched_reserve(sched, graph)) return false;
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;
    prefer_huge_pages(graph);
    thread_local std::vector<std::pair<std::string, uint64_t>> risen;
    risen.clear();
    {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        auto& sizes = t_scratch_high_water[sched];
        const int n = ggml_backend_sched_get_n_backends(sched);
        if (sizes.size() != static_cast<size_t>(n)) sizes.assign(static_cast<size_t>(n), k_never_logged);
        for (int i = 0; i < n; ++i) {
            ggml_backend_t be = ggml_backend_sched_get_backend(sched, i);
            const uint64_t size = ggml_backend_sched_get_buffer_size(sched, be);
            if (size == sizes[static_cast<size_t>(i)]) continue;
            sizes[static_cast<size_t>(i)] = size;
            const char* name = ggml_backend_name(be);
            risen.emplace_back(name ? name : "?", size);
        }
    }
    for (const auto& [name, size] : risen) {
        const double mb = static_cast<double>(size) / 1e6;
        if (extent < 0)
            log_msg(4, "%s@%d: sched buffer %s -> %.1f MB", tag, line, name.c_str(), mb);
        else
            log_msg(4, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", tag, line, name.c_str(), mb, extent);
    }
    return true;
}

namespace flash {
void apply_env_overrides(bool& first, bool& second) {
    if (env::flag("TRANSCRIBE_NO_FLASH")) first = second = false;
    if (env::flag("TRANSCRIBE_FORCE_FLASH")) first = second = true;
}
} // namespace flash

} // namespace transcribe
