#pragma once
// Memory ggml takes without checking: had first, so that a host short of it (an address-space
// limit, a full machine) costs the caller "out of memory", not the process.
#include <cstddef>

#include "ggml.h"

namespace transcribe {

// ggml_init on a buffer of our own (unless the caller gives one), or null when that buffer cannot
// be had, where ggml would abort. The context must be freed by free_ggml_context, which frees the
// buffer with it (ggml_free alone would leak it).
ggml_context* checked_ggml_init(const ggml_init_params& params);
// ggml_free, and the buffer checked_ggml_init made for the context (kept for the next context
// inside a ContextBufferReuse). Takes null, and any other context (one gguf or a caller made with
// ggml_init), which it hands to ggml_free alone.
void free_ggml_context(ggml_context* ctx);

// For the length of a session's call on the calling thread (its entry holds one): the buffer of a
// large context freed on this thread is kept for the next context made on it that fits, and freed
// as the outermost scope on the thread ends, so that no call leaves more memory behind than before.
// A family makes a compute context of megabytes for each graph (for a decoder's steps, one per
// token), of which a graph's objects use a few pages: a buffer had from the allocator and given
// back at every graph costs what its whole size costs there (mapped and unmapped, and under ASan
// its shadow written twice), which was most of a small model's short run under ASan. Under ASan
// the objects the freed context held stay poisoned until the buffer is taken again, so a read of
// a freed context's tensor is still caught.
class ContextBufferReuse {
public:
    ContextBufferReuse() noexcept;
    ~ContextBufferReuse();
    ContextBufferReuse(const ContextBufferReuse&) = delete;
    ContextBufferReuse& operator=(const ContextBufferReuse&) = delete;
};

// ggml's scheduler reserves, unchecked, room in proportion to its graph size: some 21 KB a node,
// 350 MB of address space for 16384 nodes. It is mostly never touched, but when the reservation
// fails the scheduler aborts the process at its first graph.
//
// The bytes a scheduler of `graph_size` nodes over `n_backends` back-ends reserves when made.
size_t sched_reserved_bytes(size_t graph_size, int n_backends);
// True when those bytes can be had now (they are taken and given back at once).
bool sched_memory_available(size_t graph_size, int n_backends);

} // namespace transcribe
