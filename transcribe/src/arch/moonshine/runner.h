#pragma once
// Small steps every moonshine run repeats: the session's scheduler, graph allocation and
// computation, host-side arg-max. The streaming family uses them as well.
#include <vector>

#include "arch/moonshine/graphs.h"
#include "backend/backend.h"
#include "api/model.h"

namespace transcribe::moonshine {

inline constexpr const char* k_run_sched_failed = "moonshine run: ggml_backend_sched_new failed";
// The step at position 20 may dump its raw logits under this name.
inline constexpr const char* k_gen20_dump = "dec.logits_raw.gen20";
inline constexpr const char* k_gen20_stage = "decoder.logits_raw.gen";

// Creates the session's scheduler over the plan's back-ends on first use; logs `fail_msg`
// and returns 8 when that fails.
transcribe_status ensure_sched(SessionCore& session, const BackendPlan& plan, const char* fail_msg);
// Log `msg` as an error and return 7 (out of memory) or 8 (back-end failure).
transcribe_status out_of_memory(const char* msg);
transcribe_status backend_failed(const char* msg);
// Resets the scheduler and allocates the graph on it.
bool alloc_graph(SessionCore& session, ggml_cgraph* graph, const char* tag);
bool compute_graph(SessionCore& session, ggml_cgraph* graph);
// Index of the first largest value.
int host_argmax(const float* values, int n);
// Position cap of the step-graph loops: the first power of two from 64 up not below `cap`.
int pow2_window(int cap);
// Dumps a graph tensor under its own name.
void dump_as(const ggml_tensor* t, const char* stage);
// The first decoder step's stages; `pick` chooses the blocks (null: all).
void dump_first_decoder_step(const DecoderGraph& g, bool (*pick)(int layer, int n_layers));
// Text of a token list: raw decoded text, and that text without one leading space.
void text_of_tokens(const Tokenizer& tok, const std::vector<int>& ids, std::string& raw, std::string& text);

} // namespace transcribe::moonshine
