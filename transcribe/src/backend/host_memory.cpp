#include "backend/host_memory.h"

#include <array>
#include <cstdlib>

#include "ggml.h"

namespace transcribe {

namespace {

// What ggml's scheduler allows for the inputs of one split (GGML_SCHED_MAX_SPLIT_INPUTS in
// ggml-backend.cpp), and its room for as many splits as nodes.
constexpr size_t k_split_inputs = 30;

struct Blocks {
    size_t context;   // tensors for every split input, and the split graph
    size_t node_ids;  // four arrays of back-end ids per node and leaf
    size_t hash;      // the hash set with its per-tensor back-end ids and copies
};

Blocks sched_blocks(size_t graph_size, int n_backends) {
    const size_t nodes = graph_size + graph_size * k_split_inputs * 2;
    const size_t hash = 2 * graph_size + 64; // ggml sizes the set to the next prime, below this
    return {graph_size * k_split_inputs * 2 * sizeof(ggml_tensor) + ggml_graph_overhead_custom(graph_size, false),
            4 * nodes * sizeof(int),
            hash * (sizeof(void*) + sizeof(int) + size_t(n_backends) * sizeof(void*))};
}

// ggml pads a context's buffer to GGML_MEM_ALIGN and takes it 64-byte aligned.
constexpr size_t k_context_align = 16;
constexpr size_t k_alignment_slack = 64;

bool can_have(size_t bytes) {
    void* p = std::malloc(bytes);
    std::free(p);
    return p != nullptr;
}

} // namespace

ggml_context* checked_ggml_init(const ggml_init_params& params) {
    const size_t padded = (params.mem_size + k_context_align - 1) / k_context_align * k_context_align;
    if (params.mem_buffer == nullptr && !can_have(padded + k_alignment_slack)) return nullptr;
    return ggml_init(params);
}

size_t sched_reserved_bytes(size_t graph_size, int n_backends) {
    const Blocks b = sched_blocks(graph_size, n_backends);
    return b.context + b.node_ids + b.hash;
}

bool sched_memory_available(size_t graph_size, int n_backends) {
    const Blocks b = sched_blocks(graph_size, n_backends);
    std::array<void*, 3> taken{std::malloc(b.context), std::malloc(b.node_ids), std::malloc(b.hash)};
    bool ok = true;
    for (void* p : taken) {
        ok = ok && p != nullptr;
        std::free(p);
    }
    return ok;
}

} // namespace transcribe
