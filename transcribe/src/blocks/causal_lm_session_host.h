#pragma once
// The batched step loop as the families call it: the host is the session (its abort
// callback) and the library's repetition guard.
#include <vector>

#include "blocks/causal_lm_step_loop.h"
#include "api/model.h"
#include "runtime/graph_session.h"
#include "runtime/repetition_guard.h"

namespace transcribe::causal_lm {

class SessionStepLoopHost final : public StepLoopHost {
public:
    explicit SessionStepLoopHost(SessionCore& session) : session_(session) {}
    // The session's own check also records the abort on the session.
    bool abort_requested() override { return session_.abort_requested(); }
    void mark_aborted() override { session_.aborted = true; }
    bool stop_on_repetition(std::vector<int>& tokens, const char* label, transcribe_log_level level) override {
        return transcribe::stop_on_repetition(tokens, label, level);
    }
    void trim_repetition_at_budget_stop(std::vector<int>& tokens, const char* label,
                                        transcribe_log_level level) override {
        transcribe::trim_repetition_at_budget_stop(tokens, label, level);
    }
    StepThreads* step_threads() override { return &session_step_threads(session_); }

private:
    SessionCore& session_;
};

inline transcribe_status run_batched_step_loop(transcribe_session* session, ggml_backend_sched_t sched,
                                               const StepBatchedIO& io, int n_batch, int max_n_kv, int32_t eos,
                                               int max_new, const StepBatchedState& state,
                                               std::vector<std::vector<int>>& tokens, StepLoopStats* stats,
                                               std::vector<uint8_t>* stop_reasons) {
    SessionStepLoopHost host(*session);
    return run_batched_step_loop(host, sched, io, n_batch, max_n_kv, eos, max_new, state, tokens, stats, stop_reasons);
}

} // namespace transcribe::causal_lm
