#pragma once
// A batched step graph for the step-loop tests: each slot's arg-max is next[token], so a
// test scripts every slot's output through the table.
#include <vector>

#include "blocks/causal_lm_step_loop.h"
#include "graph_harness.h"

namespace transcribe::blocks_test {

class SuccessorStepGraph {
public:
    SuccessorStepGraph(Harness& h, const std::vector<int>& next, int n_batch, int max_n_kv);
    ~SuccessorStepGraph();
    SuccessorStepGraph(const SuccessorStepGraph&) = delete;
    SuccessorStepGraph& operator=(const SuccessorStepGraph&) = delete;

    causal_lm::StepBatchedIO io;
    ggml_backend_sched_t sched = nullptr;

private:
    ggml_context* ctx_ = nullptr;
};

} // namespace transcribe::blocks_test
