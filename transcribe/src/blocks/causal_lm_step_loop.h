#pragma once
// Greedy decoding of several slots in lock step with one prebuilt step graph.
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"
#include "runtime/threads.h"

namespace transcribe::causal_lm {

// What the loop needs of the session (abort request) and of the batch runtime's repetition
// guard; the session layer implements it.
class StepLoopHost {
public:
    virtual ~StepLoopHost() = default;
    // The session's abort callback; true stops the loop.
    virtual bool abort_requested() = 0;
    // Records on the session that the run stopped on request.
    virtual void mark_aborted() = 0;
    virtual bool stop_on_repetition(std::vector<int>& tokens, const char* label, transcribe_log_level level) = 0;
    virtual void trim_repetition_at_budget_stop(std::vector<int>& tokens, const char* label,
                                                transcribe_log_level level) = 0;
    // What picks each step's thread count (the session's count or one thread, whichever has been
    // the faster lately); null keeps the count already set on the scheduler.
    virtual StepThreads* step_threads() { return nullptr; }
};

struct StepBatchedState {
    std::vector<uint8_t> active; // slot takes part
    std::vector<int32_t> tokens; // token to feed next
    std::vector<int32_t> n_past; // position at which that token is written
    std::vector<int32_t> max_new_per_slot; // when given, each slot's own token budget in place of max_new
};

// The graph of one batched step (built with block_step_batched) and its tensors.
struct StepBatchedIO {
    ggml_tensor* tokens = nullptr;     // I32 [n_batch], input
    ggml_tensor* positions = nullptr;  // I32 [n_batch], input
    ggml_tensor* kv_rows = nullptr;    // I64 [n_batch], input
    ggml_tensor* mask = nullptr;       // F16, n_batch rows of max_n_kv, input
    ggml_tensor* out_tokens = nullptr; // I32 [n_batch], arg-max per slot
    ggml_cgraph* graph = nullptr;
    // Optional: uploads the graph's further inputs for the positions about to be written.
    std::function<void(const std::vector<int32_t>& n_past)> fill_inputs;
};

struct StepLoopStats {
    int32_t n_steps = 0;
    int64_t elapsed_us = 0;
};

// Aborted (stats and stop reasons untouched), a back-end error when a computation fails, else ok.
// Stop reasons per slot: 0 ended (or inactive), 1 budget, 2 repetition.
transcribe_status run_batched_step_loop(StepLoopHost& host, ggml_backend_sched_t sched, const StepBatchedIO& io,
                                        int n_batch, int max_n_kv, int32_t eos, int max_new,
                                        const StepBatchedState& state, std::vector<std::vector<int>>& tokens,
                                        StepLoopStats* stats, std::vector<uint8_t>* stop_reasons);

} // namespace transcribe::causal_lm
