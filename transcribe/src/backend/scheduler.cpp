#include "backend/scheduler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/backend_teardown.h"
#include "backend/host_memory.h"
#include "backend/host_pages.h"
#include "ggml.h"
#include "debug/log.h"
#include "transcribe.h"

namespace transcribe {

namespace {

constexpr uint64_t k_never_logged = std::numeric_limits<uint64_t>::max();

// Created at start-up, never destroyed: schedulers may be freed during static destruction.
std::mutex& t_scratch_mutex = *new std::mutex;
std::map<ggml_backend_sched_t, std::vector<uint64_t>>& t_scratch_high_water =
    *new std::map<ggml_backend_sched_t, std::vector<uint64_t>>;

// What a scheduler was made with that ggml does not tell: its room, and its evaluation callback.
struct SchedShape {
    size_t nodes = 0;
    ggml_backend_sched_eval_callback callback = nullptr;
    void* callback_data = nullptr;
};
std::map<ggml_backend_sched_t, SchedShape>& t_sched_shapes = *new std::map<ggml_backend_sched_t, SchedShape>;

// Below this reservation a scheduler is made without probing for its memory first: the probe
// takes and gives back as much again, which costs more than the scheduler at the sizes most
// graphs need (a few thousand nodes), and a host that cannot give a few MB fails elsewhere first.
constexpr size_t k_unprobed_sched_bytes = size_t(32) << 20;

// A graph's leaves, which ggml keeps to itself: its graph begins with three ints, the room, the
// nodes and the leaves. Read so only while the first two agree with what ggml tells; else -1.
int graph_leaves(ggml_cgraph* graph) {
    struct Head {
        int size, n_nodes, n_leafs;
    } head{};
    std::memcpy(&head, graph, sizeof head);
    const bool plausible = head.size == ggml_graph_size(graph) && head.n_nodes == ggml_graph_n_nodes(graph) &&
                           head.n_leafs >= 0 && head.n_leafs <= head.size;
    return plausible ? head.n_leafs : -1;
}

// The room ggml asserts a graph needs in its scheduler: its nodes and leaves. Should the leaves
// not be readable, every leaf but the roots is an operand without an operation of some node, and
// a few roots are allowed for.
size_t sched_nodes_needed(ggml_cgraph* graph) {
    const int n_nodes = ggml_graph_n_nodes(graph);
    if (const int n_leaves = graph_leaves(graph); n_leaves >= 0) return size_t(n_nodes) + size_t(n_leaves);
    thread_local std::unordered_set<const ggml_tensor*> leaves;
    leaves.clear();
    for (int i = 0; i < n_nodes; ++i)
        for (const ggml_tensor* src : ggml_graph_node(graph, i)->src)
            if (src != nullptr && src->op == GGML_OP_NONE) leaves.insert(src);
    return size_t(n_nodes) + leaves.size() + 64;
}

} // namespace

void forget_sched(ggml_backend_sched_t sched) noexcept {
    try {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        t_scratch_high_water.erase(sched);
        t_sched_shapes.erase(sched);
    } catch (...) {
    }
}

ggml_backend_sched_t new_sized_sched(ggml_backend_t* backends, int n_backends, size_t nodes) {
    const size_t bytes = sched_reserved_bytes(nodes, n_backends);
    if (bytes > k_unprobed_sched_bytes && !sched_memory_available(nodes, n_backends)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "no memory for a scheduler of %zu nodes (%.0f MB)", nodes,
                double(bytes) / 1e6);
        return nullptr;
    }
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, n_backends, nodes, false, true);
    try {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        t_sched_shapes[sched].nodes = nodes;
    } catch (...) {
        safe_sched_free(sched);
        return nullptr;
    }
    return sched;
}

void set_sched_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback,
                             void* user_data) {
    ggml_backend_sched_set_eval_callback(sched, callback, user_data);
    std::lock_guard<std::mutex> lock(t_scratch_mutex);
    const auto it = t_sched_shapes.find(sched);
    if (it == t_sched_shapes.end()) return;
    it->second.callback = callback;
    it->second.callback_data = user_data;
}

bool fit_sched_to_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph) {
    SchedShape shape;
    {
        std::lock_guard<std::mutex> lock(t_scratch_mutex);
        const auto it = t_sched_shapes.find(sched);
        // One made elsewhere has the room its maker gave it.
        if (it == t_sched_shapes.end()) return true;
        shape = it->second;
    }
    const size_t needed = sched_nodes_needed(graph);
    if (needed <= shape.nodes) return true;
    std::vector<ggml_backend_t> backends(size_t(ggml_backend_sched_get_n_backends(sched)));
    for (size_t i = 0; i < backends.size(); ++i) backends[i] = ggml_backend_sched_get_backend(sched, int(i));
    // Doubling keeps graphs that grow a little at a time from remaking the scheduler each time.
    const size_t nodes = std::max(needed + needed / 4, 2 * shape.nodes);
    ggml_backend_sched_t grown = new_sized_sched(backends.data(), int(backends.size()), nodes);
    if (grown == nullptr) return false;
    log_msg(4, "scheduler grown from %zu to %zu nodes for a graph of %zu", shape.nodes, nodes, needed);
    if (shape.callback != nullptr) set_sched_eval_callback(grown, shape.callback, shape.callback_data);
    safe_sched_free(sched);
    sched = grown;
    return true;
}

bool reserve_sched_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph) {
    if (!fit_sched_to_graph(sched, graph)) return false;
    // The room is for one graph: the last one's tensors must leave the scheduler's hash set first.
    ggml_backend_sched_reset(sched);
    return ggml_backend_sched_reserve(sched, graph);
}

bool alloc_sched_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph, const char* tag, int line,
                       long long extent) {
    // When the scheduler must grow a buffer and the host refuses the memory, ggml 0.23.0's
    // allocator went on to place the graph in the buffer it could not get, and crashed (ggml's
    // patch mends that too). Reserving first keeps the failure here, before any tensor of the
    // graph is placed: the caller answers it with "out of memory".
    if (!reserve_sched_graph(sched, graph)) return false;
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

} // namespace transcribe
