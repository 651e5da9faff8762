#pragma once
// TRANSCRIBE_PERF_DEBUG: per-operation wall time through the scheduler's evaluation callback,
// and the run's stage and step timings.
#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"
#include "ggml.h"

namespace transcribe::moss {

struct OpProf {
    int64_t us[101] = {};
    long long count[101] = {};
    int64_t node_start = 0;
};

struct RunProfile {
    int64_t prefill_us = 0;
    std::vector<double> step_ms;
    int64_t input_us = 0;
    int64_t argmax_us = 0;
    void note_step(int64_t input, int64_t compute, int64_t argmax) {
        input_us += input;
        step_ms.push_back(double(compute) / 1000.0);
        argmax_us += argmax;
    }
};

bool op_prof_eval_cb(ggml_tensor* t, bool ask, void* user);
void op_prof_report(const char* title, const OpProf& prof);
void log_run_profile(const MossSession& s, const RunProfile& p, int T_prompt, int T_audio, const OpProf& enc,
                     const OpProf& dec);

} // namespace transcribe::moss
