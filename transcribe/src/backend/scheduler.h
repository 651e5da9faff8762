#pragma once
// Schedulers sized to the graphs they allocate, and graph allocation that logs scheduler buffer
// growth. ggml aborts on a graph larger than its scheduler, and reserves, unchecked, room in
// proportion to the scheduler's size (host_memory.h). So a scheduler is made here with the room
// its caller expects, after asking the host for that memory when the room is large, and grows,
// never shrinks, when a graph needs more.
#include <cstddef>

#include "ggml-backend.h"

struct ggml_cgraph;

namespace transcribe {

// A scheduler (not parallel, operation offload on) over `backends` with room for graphs of
// `nodes` nodes and leaves; null when the host has not the memory ggml would take unchecked for it.
// Schedulers are made here and grown by fit_sched_to_graph only.
ggml_backend_sched_t new_sized_sched(ggml_backend_t* backends, int n_backends, size_t nodes);

// Makes sure `sched` has room for `graph` (ggml aborts on a graph larger than its scheduler): when
// it has not, replaces it by a larger one over the same back-ends, with the same evaluation
// callback; the old one is freed and `sched` names the new. False, with `sched` unchanged, when
// the host has not the memory for the larger one. A scheduler lives one graph allocation to the
// next, so nothing but the handle is carried over: callers must hold it only through `sched`.
bool fit_sched_to_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph);

// ggml_backend_sched_set_eval_callback, remembered so that a grown scheduler keeps it.
void set_sched_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback, void* user_data);

// Fits `sched` to `graph`, resets it and reserves its buffers for the graph; false when the
// scheduler could not grow or the buffers could not be had. A scheduler whose reservation failed
// is sound (ggml's patch, cmake/patches/): it reserves again, computes or is freed as any other.
bool reserve_sched_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph);

// Reserves `sched` for `graph` (reserve_sched_graph), allocates the graph on it and asks for huge pages
// under its host buffers (host_pages.h); at debug level logs each back-end whose buffer size
// changed since the scheduler last allocated. `extent` < 0 means the call site has none.
bool alloc_sched_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph, const char* tag, int line,
                       long long extent);

// Drops what is kept here about a freed scheduler (its room, its callback, its logged buffer
// sizes). safe_sched_free calls it; never throws.
void forget_sched(ggml_backend_sched_t sched) noexcept;

} // namespace transcribe
