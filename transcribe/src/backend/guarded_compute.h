#pragma once
// Computation whose failures take the path of the library's exceptions.
#include "ggml-backend.h"

struct ggml_cgraph;

namespace transcribe {

// These compute `graph`. A failure one of the library's operations noted (backend/op_failures.h)
// is raised once the graph has finished. A computation ggml could not give its memory (the CPU
// back-end's work buffer refused, GGML_STATUS_ALLOC_FAILED) throws std::bad_alloc, which every
// entry point answers with "out of memory", as it does a refusal of the library's own. Either way
// the back-ends and the scheduler stay sound (ggml's patch, cmake/patches/): they compute again,
// or are freed, as after a graph that succeeded. Every computation of the library goes through
// them.
ggml_status guarded_compute(ggml_backend_sched_t sched, ggml_cgraph* graph);
ggml_status guarded_compute(ggml_backend_t backend, ggml_cgraph* graph);

} // namespace transcribe
