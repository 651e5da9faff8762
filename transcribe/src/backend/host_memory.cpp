#include "backend/host_memory.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "ggml.h"

// ASan's poisoning by hand, there when the program has ASan: weak, so that this file needs no
// sanitizer of its own (the clang checks build it uninstrumented) and a program without ASan
// calls nothing.
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size) __attribute__((weak));
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size) __attribute__((weak));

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

// A context's buffer as ggml makes its own: the size padded to GGML_MEM_ALIGN (ggml pads only
// the buffers it makes, and its objects are padded so), the start on 64 bytes.
constexpr size_t k_context_align = GGML_MEM_ALIGN;
constexpr size_t k_buffer_align = 64;

size_t padded(size_t bytes, size_t align) { return (bytes + align - 1) / align * align; }

struct OwnedBuffer {
    void* buffer = nullptr;
    size_t size = 0; // the buffer's, which a reused one has beyond the context's
};

// The contexts checked_ggml_init made, with their buffers. A context's own fields belong to ggml,
// and contexts of both kinds meet in the same places (a family's weights come from gguf or from
// its legacy loader), so ownership is looked up here rather than carried by every holder.
struct OwnedBuffers {
    std::mutex mutex;
    std::unordered_map<const ggml_context*, OwnedBuffer> by_context;
};

OwnedBuffers& owned_buffers() {
    // Never destroyed: a context may be freed by a static object's destructor at exit.
    static OwnedBuffers* const owned = new OwnedBuffers;
    return *owned;
}

// A buffer this large is kept for the next context: the compute contexts families make for their
// graphs are megabytes. Smaller contexts (a cache's few tensors) cost little and often outlive the
// call, where a kept buffer would go with them.
constexpr size_t k_reused_bytes = size_t(1) << 20;

// The calling thread's ContextBufferReuse scopes, and the buffer kept inside them.
thread_local int t_reuse_scopes = 0;
struct Spare {
    void* buffer = nullptr;
    size_t size = 0;
    size_t used = 0; // its first bytes, which held the objects of the context freed last
};
thread_local Spare t_spare;

void poison(void* p, size_t n) {
    if (__asan_poison_memory_region != nullptr && n > 0) __asan_poison_memory_region(p, n);
}

void unpoison(void* p, size_t n) {
    if (__asan_unpoison_memory_region != nullptr && n > 0) __asan_unpoison_memory_region(p, n);
}

void drop_spare() {
    std::free(t_spare.buffer);
    t_spare = {};
}

// The kept buffer when it holds `size` bytes, else null: one too small is freed first, so that a
// host short of memory need not hold both.
OwnedBuffer take_spare(size_t size) {
    if (t_reuse_scopes == 0 || size < k_reused_bytes || t_spare.buffer == nullptr) return {};
    if (t_spare.size < size) {
        drop_spare();
        return {};
    }
    unpoison(t_spare.buffer, t_spare.used);
    const OwnedBuffer taken{t_spare.buffer, t_spare.size};
    t_spare = {};
    return taken;
}

// Frees `b`, or keeps it inside a scope (the larger of it and the one kept already), its first
// `used` bytes poisoned.
void give_back(const OwnedBuffer& b, size_t used) {
    if (t_reuse_scopes == 0 || b.size < k_reused_bytes || t_spare.size >= b.size) {
        std::free(b.buffer);
        return;
    }
    drop_spare();
    poison(b.buffer, used);
    t_spare = {b.buffer, b.size, used};
}

// The scheduler's reservation is ggml's to make, so it can only be probed: taken and given back.
// A malloc whose block only goes to free may be dropped with the free (clang does so at -O2, and
// the probe would always succeed); called through a volatile pointer, the compiler cannot know
// the callee is malloc and must make the call.
void* (*volatile const g_probe_malloc)(size_t) = std::malloc;

} // namespace

ggml_context* checked_ggml_init(const ggml_init_params& params) {
    if (params.mem_buffer != nullptr) return ggml_init(params);
    // ggml would take a buffer of its own without checking it and abort when it cannot be had;
    // one taken here and handed over leaves no window between a probe and the use.
    const size_t size = padded(params.mem_size == 0 ? 1 : params.mem_size, k_context_align);
    OwnedBuffer b = take_spare(padded(size, k_buffer_align));
    if (b.buffer == nullptr) {
        b.size = padded(size, k_buffer_align);
        b.buffer = std::aligned_alloc(k_buffer_align, b.size);
        if (b.buffer == nullptr) return nullptr;
    }
    ggml_context* ctx = ggml_init({size, b.buffer, params.no_alloc});
    try {
        OwnedBuffers& owned = owned_buffers();
        std::lock_guard<std::mutex> lock(owned.mutex);
        owned.by_context.emplace(ctx, b);
    } catch (...) {
        ggml_free(ctx);
        std::free(b.buffer);
        return nullptr;
    }
    return ctx;
}

void free_ggml_context(ggml_context* ctx) {
    if (ctx == nullptr) return;
    OwnedBuffer b;
    {
        // Out of the table before ggml_free, so that a context made meanwhile at the same address
        // is not mistaken for this one.
        OwnedBuffers& owned = owned_buffers();
        std::lock_guard<std::mutex> lock(owned.mutex);
        const auto it = owned.by_context.find(ctx);
        if (it != owned.by_context.end()) {
            b = it->second;
            owned.by_context.erase(it);
        }
    }
    const size_t used = ggml_used_mem(ctx);
    ggml_free(ctx);
    if (b.buffer != nullptr) give_back(b, used);
}

ContextBufferReuse::ContextBufferReuse() noexcept { ++t_reuse_scopes; }

ContextBufferReuse::~ContextBufferReuse() {
    if (--t_reuse_scopes == 0) drop_spare();
}

size_t sched_reserved_bytes(size_t graph_size, int n_backends) {
    const Blocks b = sched_blocks(graph_size, n_backends);
    return b.context + b.node_ids + b.hash;
}

bool sched_memory_available(size_t graph_size, int n_backends) {
    const Blocks b = sched_blocks(graph_size, n_backends);
    std::array<void*, 3> taken{g_probe_malloc(b.context), g_probe_malloc(b.node_ids), g_probe_malloc(b.hash)};
    bool ok = true;
    for (void* p : taken) {
        ok = ok && p != nullptr;
        std::free(p);
    }
    return ok;
}

} // namespace transcribe
