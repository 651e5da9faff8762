/*
 * Collects and logs performance data for a MOSS run. op_prof_eval_cb is installed as the
 * scheduler's evaluation callback with an OpProf as user data, and adds each node's elapsed time
 * and a count to the slot for its operation code. op_prof_report lists operations by descending
 * time with each one's share of the total. log_run_profile prints the session's stage times, the
 * prefill time and step-time percentiles from a RunProfile, then both per-op reports.
 */
#include "arch/moss/profile.h"

#include <algorithm>
#include <numeric>

#include "debug/log.h"

namespace transcribe::moss {

// When ask is true, the node's start time is stamped. The ask-false call for the same node then
// adds the time since that stamp. Operation codes outside 0..100 are not counted, which keeps the
// index inside the 101-slot arrays.
bool op_prof_eval_cb(ggml_tensor* t, bool ask, void* user) {
    if (user == nullptr) return true;
    auto* p = static_cast<OpProf*>(user);
    if (ask) {
        p->node_start = ggml_time_us();
        return true; // evaluate node by node
    }
    const int op = int(t->op);
    if (op >= 0 && op <= 100) {
        p->us[op] += ggml_time_us() - p->node_start;
        p->count[op] += 1;
    }
    return true;
}

void op_prof_report(const char* title, const OpProf& prof) {
    std::vector<int> order(101);
    std::iota(order.begin(), order.end(), 0);
    // stable_sort keeps ops with equal times in op-code order. Because times are non-negative, the
    // loop below can stop at the first op with no time, since every later op has none either.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return prof.us[a] > prof.us[b]; });
    const int64_t total = std::accumulate(std::begin(prof.us), std::end(prof.us), int64_t(0));
    log_msg(4, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", title, double(total) / 1000.0);
    for (int op : order) {
        if (prof.us[op] <= 0) break;
        const double share = total < 1 ? 0.0 : 100.0 * double(prof.us[op]) / double(total);
        log_msg(4, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(ggml_op(op)), double(prof.us[op]) / 1000.0,
                share, prof.count[op]);
    }
}

void log_run_profile(const MossSession& s, const RunProfile& p, int T_prompt, int T_audio, const OpProf& enc,
                     const OpProf& dec) {
    log_msg(4, "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
               "encoder_use_flash=%d)",
            double(s.t_frontend_us) / 1000.0, double(s.t_encoder_us) / 1000.0, double(s.t_decoder_us) / 1000.0,
            int(s.decoder_use_flash), int(s.encoder_use_flash));
    const int steps = int(p.step_ms.size());
    log_msg(4, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", double(p.prefill_us) / 1000.0,
            steps, T_prompt, T_audio);
    if (steps > 0) {
        std::vector<double> v = p.step_ms;
        std::sort(v.begin(), v.end());
        const double sum = std::accumulate(v.begin(), v.end(), 0.0);
        // Nearest rank on the sorted times, with the index rounded down. With 10 steps, q(0.9)
        // reads v[8] and q(0.5) reads v[4].
        auto q = [&](double f) { return v[std::min(size_t(steps - 1), size_t(f * double(steps - 1)))]; };
        log_msg(4, "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                sum, sum / steps, q(0.5), q(0.9), q(0.99), v.back());
        log_msg(4, "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                double(p.input_us) / 1000.0, double(p.input_us) / 1000.0 / steps, double(p.argmax_us) / 1000.0,
                double(p.argmax_us) / 1000.0 / steps);
    }
    op_prof_report("ENCODE", enc);
    op_prof_report("DECODE", dec);
}

} // namespace transcribe::moss
