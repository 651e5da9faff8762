#pragma once
// Scratch context and scheduler handling every audio-language run repeats.
#include "api/model.h"
#include "backend/backend.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// Replaces the session's scratch context by one of `mib` MiB of tensor headers; 7 when it cannot.
transcribe_status reset_compute_ctx(SessionCore& s, int mib);
// Creates the session's scheduler over the plan's back-ends on first use; 8 when it cannot.
transcribe_status ensure_sched(SessionCore& s, const BackendPlan& plan);
// Resets the scheduler and allocates `graph` on it.
bool alloc_graph(SessionCore& s, ggml_cgraph* graph, const char* tag, int line);
// Sets the session's thread count and computes.
ggml_status compute(SessionCore& s, ggml_cgraph* graph);
// Index of the first largest value.
int host_argmax(const float* values, int n);

} // namespace transcribe::audio_lm
