#pragma once
// Tear-down that never throws.
#include "ggml-backend.h"

struct ggml_context;

namespace transcribe {

void safe_backend_free(ggml_backend_t backend);
void safe_buffer_free(ggml_backend_buffer_t buffer);
void safe_sched_free(ggml_backend_sched_t sched);

// Frees the scheduler, then the compute context; both handles end up null.
void release_compute_scratch(ggml_backend_sched_t& sched, ggml_context*& ctx);

} // namespace transcribe
