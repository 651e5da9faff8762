#pragma once
// Timing of greedy decoding steps for the audio-language family benchmarks: one prebuilt step
// graph (token id, position, cache row and mask in; arg-max out) run for `n_steps` tokens after
// a prompt of `n_prompt` positions, best time per token over the benchmark's iterations (with the
// process CPU time it took), and the memory traffic of a token next to the machine's copy
// bandwidth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "family_bench.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/threads.h"

namespace family_bench {

// `Step` has the tensors id (or input_id), position, kv_idx, mask (F16, `width` values), argmax and the graph.
template <class Step>
Spent best_ms_per_step(benchmark::State& state, ggml_backend_sched_t sched, const Step& g, int n_prompt, int width,
                        int n_steps, int32_t first_token) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(size_t(width), hidden);
    ggml_tensor* id = nullptr;
    if constexpr (requires { g.input_id; })
        id = g.input_id;
    else
        id = g.id;
    BestSpent best;
    for (auto _ : state) {
        std::fill(mask.begin(), mask.end(), hidden);
        std::fill(mask.begin(), mask.begin() + n_prompt, open);
        int32_t token = first_token;
        const Stopwatch watch;
        for (int k = 0; k < n_steps; ++k) {
            const int32_t p = n_prompt + k;
            const int64_t row = p;
            mask[size_t(p)] = open;
            ggml_backend_tensor_set(id, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            // As the library computes a graph: on the calling thread's session pool (the caller
            // enters its session around the loop), on the threads configured last.
            transcribe::compute_sched_graph(sched, g.graph);
            ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
        }
        const Spent spent = watch.spent();
        best.keep({spent.wall_ms / n_steps, spent.cpu_ms / n_steps});
    }
    return best.best;
}

// Best time of `work()` over the benchmark's iterations, `prepare()` untimed before each.
template <class Prepare, class Work> Spent best_ms(benchmark::State& state, Prepare&& prepare, Work&& work) {
    BestSpent best;
    for (auto _ : state) {
        prepare();
        const Stopwatch watch;
        work();
        best.keep(watch.spent());
    }
    return best.best;
}

// Our time under `key`, the peer's under "torch_<key>", and how many times faster we are.
inline void report_against_peer(benchmark::State& state, const std::string& key, double ms, double peer_ms) {
    state.counters[key] = ms;
    state.counters["torch_" + key] = peer_ms;
    if (peer_ms > 0) state.counters["vs_torch"] = peer_ms / ms;
}

// The same for a time measured on `threads` threads, with its process CPU time (report_cpu) and
// the peer's CPU time per wall second when `peer` has it.
inline void report_against_peer(benchmark::State& state, const std::string& key, const Spent& spent, int threads,
                                const std::map<std::string, double>& peer, const char* peer_key) {
    report_against_peer(state, key, spent.wall_ms, peer_value(peer, peer_key));
    report_cpu(state, threads, spent);
    report_peer_cpu(state, peer);
}

// The bytes one token reads (weights, head, cache window), their rate at `ms_per_token`, and the
// machine's memcpy bandwidth to compare it with.
inline void report_traffic(benchmark::State& state, double bytes, double ms_per_token) {
    state.counters["MB_per_token"] = bytes / 1e6;
    state.counters["read_GBps"] = bytes / (ms_per_token * 1e-3) / 1e9;
    state.counters["memcpy_GBps"] = copy_bandwidth();
}

} // namespace family_bench
