#pragma once
// Memory ggml takes without checking: asked for first, so that a host short of it (an
// address-space limit, a full machine) costs the caller "out of memory", not the process.
#include <cstddef>

#include "ggml.h"

namespace transcribe {

// ggml_init, or null where ggml would abort because the context's own buffer cannot be had.
ggml_context* checked_ggml_init(const ggml_init_params& params);

// ggml's scheduler reserves, unchecked, room in proportion to its graph size: some 21 KB a node,
// 350 MB of address space for 16384 nodes. It is mostly never touched, but when the reservation
// fails the scheduler aborts the process at its first graph.
//
// The bytes a scheduler of `graph_size` nodes over `n_backends` back-ends reserves when made.
size_t sched_reserved_bytes(size_t graph_size, int n_backends);
// True when those bytes can be had now (they are taken and given back at once).
bool sched_memory_available(size_t graph_size, int n_backends);

} // namespace transcribe
