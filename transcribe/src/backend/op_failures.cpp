#include "backend/op_failures.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace transcribe {

namespace {

// A fixed table, since what fills it is usually a lack of memory. Sibling sessions' graphs may
// fail at once, hence one entry per failed node; a graph claims only its own.
constexpr size_t k_slots = 64;

struct Noted {
    const ggml_tensor* node = nullptr;
    std::exception_ptr error;
};

struct Table {
    std::mutex mutex;
    Noted slots[k_slots];
    // Failures the table had no room for: the next graph to look claims one as a refused
    // allocation, which is what such a flood is.
    int unplaced = 0;
};

// Never destroyed: a session freed from a static destructor may still compute.
Table& table() {
    static Table& t = *new Table;
    return t;
}

// Entries in the table, so that a computation with nothing noted does not take the lock.
std::atomic<int> g_noted{0};

bool in_graph(const ggml_cgraph* graph, const ggml_tensor* node) {
    ggml_cgraph* g = const_cast<ggml_cgraph*>(graph);
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i)
        if (ggml_graph_node(g, i) == node) return true;
    return false;
}

} // namespace

void note_op_failure(const ggml_tensor* node) noexcept {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Noted* free_slot = nullptr;
    for (Noted& s : t.slots) {
        if (s.node == node) return;
        if (s.node == nullptr && free_slot == nullptr) free_slot = &s;
    }
    if (free_slot == nullptr) {
        ++t.unplaced;
    } else {
        free_slot->node = node;
        free_slot->error = std::current_exception();
    }
    g_noted.fetch_add(1, std::memory_order_release);
}

void raise_op_failure(const ggml_cgraph* graph) {
    if (g_noted.load(std::memory_order_acquire) == 0 || graph == nullptr) return;
    std::exception_ptr first;
    bool unplaced = false;
    {
        Table& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (Noted& s : t.slots) {
            if (s.node == nullptr || !in_graph(graph, s.node)) continue;
            if (!first) first = s.error;
            s.node = nullptr;
            s.error = nullptr;
            g_noted.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!first && t.unplaced > 0) {
            --t.unplaced;
            g_noted.fetch_sub(1, std::memory_order_relaxed);
            unplaced = true;
        }
    }
    if (first) std::rethrow_exception(first);
    if (unplaced) throw std::bad_alloc();
}

} // namespace transcribe
