#pragma once
// The encoder timing the CTC and audio-language benchmarks share: a model file of benchmark
// sizes, `seconds` of noise through transcribe_run on 1 or 4 threads (best of the iterations,
// after a warm-up run), and the PyTorch peer's "encoder_ms" on the same weights, threads and
// cores. vs_torch_enc says how many times faster this library is (above 1 is faster). The
// process CPU time per wall second of the best run (the whole run: the encoder dominates it)
// stands beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/model.h"
#include "family_bench.h"

namespace family_bench {

inline std::string& bench_cores() {
    static std::string cores;
    return cores;
}

// The peer's numbers for (script, threads), run once per process.
inline const std::map<std::string, double>& peer_figures(const std::string& script, const std::string& model,
                                                         int threads, int seconds) {
    static std::map<std::pair<std::string, int>, std::map<std::string, double>> cache;
    const auto key = std::make_pair(script, threads);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, run_pinned_peer(script, quote(model) + " --seconds " + std::to_string(seconds), threads,
                                                bench_cores()))
                 .first;
    return it->second;
}

inline void time_encoder(benchmark::State& state, const std::string& model, const std::string& peer_script,
                         int seconds = 30) {
    const int threads = int(state.range(0));
    BenchSession b(model, threads);
    if (!b.model || !b.session) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const std::vector<float> audio = noise(size_t(seconds) * 16000);
    transcribe_run(b.session, audio.data(), int(audio.size()), nullptr); // warm-up: scheduler and buffers
    BestSpent best;
    for (auto _ : state) {
        const Stopwatch watch;
        const transcribe_status st = transcribe_run(b.session, audio.data(), int(audio.size()), nullptr);
        const Spent run = watch.spent();
        if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED &&
            st != TRANSCRIBE_STATUS_OUTPUT_REPETITION) {
            state.SkipWithError("run failed");
            return;
        }
        const double ms = b.session->t_encoder_us / 1000.0;
        best.keep({ms, run.cpu_ms * ms / run.wall_ms});
    }
    const auto& peer = peer_figures(peer_script, model, threads, seconds);
    state.counters["encoder_ms"] = best.ms();
    report_cpu(state, threads, best.best);
    report_peer_cpu(state, peer);
    if (auto it = peer.find("encoder_ms"); it != peer.end() && it->second > 0) {
        state.counters["torch_encoder_ms"] = it->second;
        state.counters["vs_torch_enc"] = it->second / best.ms();
    }
}

// The main of a benchmark built on time_encoder: the library quiet, the rows on the threads they
// name (unless ORVIK_BENCH_FOLLOW_LOAD=1), this process and the peers on the first four bench cores.
inline int run_encoder_benchmarks(const char* name, int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    threads_as_named();
    bench_cores() = pin_cores(4);
    std::printf("%s: pinned to cores %s; %s\n", name, bench_cores().c_str(), load_choice());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace family_bench
