/*
 * Runs greedy decoding for n_batch slots in lock step. Each pass uploads every slot's current
 * token, position, KV row and attention mask, computes the prebuilt graph once and reads back one
 * token per slot. A slot stops on eos, on the host's repetition check, on its token budget or when
 * the cache is full. Finished slots still ride along in the batch, but their outputs are ignored.
 * Afterwards every active slot that did not end on eos is given a repetition or budget stop
 * reason, and budget stops have their repeated tail trimmed by the host.
 */
#include "blocks/causal_lm_step_loop.h"

#include <algorithm>
#include <cmath>

#include "runtime/batch.h"

namespace transcribe::causal_lm {
namespace {

constexpr const char* kLabel = "batched decode";
constexpr transcribe_log_level kWarningLevel = TRANSCRIBE_LOG_LEVEL_WARN;

} // namespace

transcribe_status run_batched_step_loop(StepLoopHost& host, ggml_backend_sched_t sched, const StepBatchedIO& io,
                                        int n_batch, int max_n_kv, int32_t eos, int max_new,
                                        const StepBatchedState& state, std::vector<std::vector<int>>& tokens,
                                        StepLoopStats* stats, std::vector<uint8_t>* stop_reasons) {
    const int64_t start_us = ggml_time_us();
    const size_t nb = static_cast<size_t>(n_batch);
    // The state vectors must hold at least n_batch entries; only the first n_batch are read.
    std::vector<int32_t> current(state.tokens.begin(), state.tokens.begin() + n_batch);
    std::vector<int32_t> n_past(state.n_past.begin(), state.n_past.begin() + n_batch);
    std::vector<uint8_t> running(nb, 0), repeated(nb, 0);
    // When given, `max_new_per_slot` must cover all n_batch slots.
    std::vector<int64_t> budget(nb, max_new);
    if (!state.max_new_per_slot.empty())
        for (size_t s = 0; s < nb; ++s) budget[s] = state.max_new_per_slot[s];
    for (size_t s = 0; s < nb; ++s)
        running[s] = state.active[s] && current[s] != eos;
    if (tokens.size() < nb) tokens.resize(nb);

    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // Rows start fully masked; columns 0..n_past are opened. Example: with n_past 5 and max_n_kv
    // 8, columns 0-5 are zero and 6-7 are -inf. The upper index is clamped to max_n_kv-1.
    std::vector<ggml_fp16_t> mask(nb * static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (size_t s = 0; s < nb; ++s) {
        // Inactive slots and slots with a negative position keep a fully masked row.
        if (!state.active[s] || n_past[s] < 0) continue;
        const int last = std::min(n_past[s], max_n_kv - 1);
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(s * static_cast<size_t>(max_n_kv)), last + 1, zero);
    }

    std::vector<int64_t> rows(nb);
    std::vector<int32_t> out(nb);
    int32_t steps = 0;
    StepThreads* threads = host.step_threads();
    while (std::any_of(running.begin(), running.end(), [](uint8_t r) { return r != 0; })) {
        if (host.abort_requested()) {
            host.mark_aborted();
            return TRANSCRIBE_STATUS_ABORTED;
        }
        for (size_t s = 0; s < nb; ++s)
            rows[s] = n_past[s];
        ggml_backend_tensor_set(io.tokens, current.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, n_past.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_rows, rows.data(), 0, nb * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (io.fill_inputs) io.fill_inputs(n_past);
        const ggml_status computed =
            threads ? compute_step(sched, io.graph, *threads) : compute_sched_graph(sched, io.graph);
        if (computed != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        ggml_backend_tensor_get(io.out_tokens, out.data(), 0, nb * sizeof(int32_t));
        ++steps;

        for (size_t s = 0; s < nb; ++s) {
            if (!running[s]) continue;
            const int32_t v = out[s];
            current[s] = v;
            tokens[s].push_back(v);
            // p is where v will be written next step, so that column is opened now for the token
            // to attend to itself.
            const int32_t p = ++n_past[s];
            if (p < max_n_kv) mask[s * static_cast<size_t>(max_n_kv) + static_cast<size_t>(p)] = zero;
            if (v == eos) {
                running[s] = 0;
            } else if (host.stop_on_repetition(tokens[s], kLabel, kWarningLevel)) {
                running[s] = 0;
                repeated[s] = 1;
            } else if (static_cast<int64_t>(tokens[s].size()) >= budget[s] || p >= max_n_kv) {
                running[s] = 0;
            }
        }
    }

    if (stats) {
        stats->n_steps = steps;
        stats->elapsed_us = ggml_time_us() - start_us;
    }
    // The default covers inactive slots and slots that ended on eos.
    std::vector<uint8_t> reasons(nb, stop_end_token);
    for (size_t s = 0; s < nb; ++s) {
        if (!state.active[s] || current[s] == eos) continue;
        if (repeated[s]) {
            reasons[s] = stop_repetition;
        } else {
            reasons[s] = stop_budget;
            host.trim_repetition_at_budget_stop(tokens[s], kLabel, kWarningLevel);
        }
    }
    if (stop_reasons) *stop_reasons = std::move(reasons);
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::causal_lm
