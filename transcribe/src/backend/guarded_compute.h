#pragma once
// Computation that sets aside the back-ends it leaves unusable.
#include "ggml-backend.h"

struct ggml_cgraph;

namespace transcribe {

// A back-end whose computation threw may still hold memory it has already freed (the CPU back-end
// frees its work buffer before it asks for the larger one), so it must never compute or be freed
// again. These compute `graph`; when the computation throws, they set its back-ends aside for the
// rest of the process (reachable, never freed) before the exception goes on. Every computation of
// the library goes through them. The scheduler of such a computation may still be freed: that
// touches none of its back-ends.
// A failure one of the library's operations noted (backend/op_failures.h) is raised once the graph
// has finished; its back-ends stay in use.
ggml_status guarded_compute(ggml_backend_sched_t sched, ggml_cgraph* graph);
ggml_status guarded_compute(ggml_backend_t backend, ggml_cgraph* graph);

// Keeps `object` reachable and never freed for the rest of the process (what guarded_compute does
// with a failed back-end).
void set_aside_for_good(const void* object) noexcept;

// Whether guarded_compute set `backend` aside.
bool backend_abandoned(ggml_backend_t backend);

} // namespace transcribe
