#pragma once
// Tear-down that never throws, computation that sets aside the back-ends it leaves unusable,
// schedulers sized to the graphs they allocate, and graph allocation that logs scheduler buffer
// growth.
#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"

struct ggml_context;
struct ggml_cgraph;

namespace transcribe {

// Leaves a back-end set aside by guarded_compute alone.
void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

// A back-end whose computation threw may still hold memory it has already freed (the CPU back-end
// frees its work buffer before it asks for the larger one), so it must never compute or be freed
// again. These compute `graph`; when the computation throws, they set its back-ends aside for the
// rest of the process (reachable, never freed) before the exception goes on. Every computation of
// the library goes through them. The scheduler of such a computation may still be freed: that
// touches none of its back-ends.
ggml_status guarded_compute(ggml_backend_sched_t sched, ggml_cgraph* graph);
ggml_status guarded_compute(ggml_backend_t backend, ggml_cgraph* graph);

// Whether guarded_compute set `backend` aside.
bool backend_abandoned(ggml_backend_t backend);

// Frees the scheduler, then the compute context; both handles end up null.
void release_compute_scratch(ggml_backend_sched_t& sched, ggml_context*& ctx);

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
// scheduler could not grow or the buffers could not be had.
bool reserve_sched_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph);

// Reserves `sched` for `graph` (reserve_sched_graph), allocates the graph on it and asks for huge pages
// under its host buffers (host_pages.h); at debug level logs each back-end whose buffer size
// changed since the scheduler last allocated. `extent` < 0 means the call site has none.
bool alloc_sched_graph(ggml_backend_sched_t& sched, ggml_cgraph* graph, const char* tag, int line,
                       long long extent);

namespace flash {
// TRANSCRIBE_NO_FLASH clears both flags, then TRANSCRIBE_FORCE_FLASH sets both.
void apply_env_overrides(bool& first, bool& second);
} // namespace flash

} // namespace transcribe
