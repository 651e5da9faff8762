// gigaam runs on 1 and 4 threads with their wall time, process CPU time and the caller's own CPU
// time: the rest is what other threads of the process spent (the session's pool workers in its
// graphs; with a BLAS that starts threads of its own, its workers too). The host products run on
// the caller under one lock (blocks/host_blas.h).
//   bench_host_blas [benchmark flags]          HOST_BLAS_SECONDS: audio per run (default 30)
// Models: the gigaam seed of fuzz/corpus/load_run, and the released v3 heads on the test encoder
// (make_tiny_gigaam.py --dims v3_head), one per head, written once into the build tree.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "family_bench.h"
#include "transcribe.h"

namespace {

int seconds() {
    const char* v = std::getenv("HOST_BLAS_SECONDS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 30;
}

// The calling thread's CPU ms so far.
double caller_cpu_ms() { return family_bench::thread_cpu_ms(int(gettid())); }

std::string model(int which) {
    if (which == 0) return std::string(ORVIK_SOURCE_DIR) + "/fuzz/corpus/load_run/gigaam.gguf";
    const std::string head = which == 1 ? "rnnt" : "ctc";
    return family_bench::ensure_model(GIGAAM_TOOL, std::string(HOST_BLAS_WORK) + "/gigaam-v3-head-" + head + ".gguf",
                                      "--dims v3_head --head " + head);
}

const char* k_models[] = {"seed", "v3_head_rnnt", "v3_head_ctc"};

// A whole run of noise on a session of state.range(1) threads: the wall and process CPU time of
// the fastest of the iterations, and the caller's own CPU time in it.
void gigaam_run(benchmark::State& state) {
    const int threads = int(state.range(1));
    const std::string path = model(int(state.range(0)));
    const family_bench::BenchSession b(path, threads);
    if (b.model == nullptr || b.session == nullptr) return state.SkipWithError("cannot write or load the model");
    const std::vector<float> audio = family_bench::noise(size_t(16000) * size_t(seconds()));
    family_bench::BestSpent best;
    double caller_ms = 0;
    for (auto _ : state) {
        const double caller0 = caller_cpu_ms();
        const family_bench::Stopwatch watch;
        if (transcribe_run(b.session, audio.data(), int(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        const family_bench::Spent spent = watch.spent();
        if (spent.wall_ms < best.ms()) caller_ms = caller_cpu_ms() - caller0;
        best.keep(spent);
    }
    state.SetLabel(k_models[state.range(0)]);
    state.counters["run_ms"] = best.ms();
    family_bench::report_cpu(state, threads, best.best);
    state.counters["caller_cpu_ms"] = caller_ms;
}

BENCHMARK(gigaam_run)->ArgsProduct({{0, 1, 2}, {1, 4}})->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
