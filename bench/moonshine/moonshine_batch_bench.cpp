// Moonshine batches against the same utterances one by one through transcribe_run on the same
// session (batch_vs_serial.h), on 1 and 4 threads: four utterances of 3 s, and of 3, 2.5, 2 and
// 1.5 s, on the seed model (its stem strides 12 samples: the encoder's attention over thousands of
// frames is nearly all the cost) and on one of the released tiny model's sizes (random weights,
// written by make_moonshine_bench_model.py), or on the file MOONSHINE_BENCH_MODEL names in place of
// the latter. serial_over_batch below 1 means the batch lost (serial_over_batch_cpu the same in
// CPU time); serial_cpu_per_wall and batch_cpu_per_wall are the threads each way kept busy. Pin
// with taskset.
//   moonshine_batch_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "batch_vs_serial.h"
#include "family_bench.h"

namespace {

enum Model { seed = 0, tiny = 1 };

std::string model_path(int which) {
    if (which == seed) return std::string(ORVIK_SEED_DIR) + "/moonshine.gguf";
    if (const char* path = std::getenv("MOONSHINE_BENCH_MODEL"); path && *path) return path;
    return family_bench::ensure_model(MOONSHINE_BENCH_TOOL, std::string(MOONSHINE_BENCH_WORK) + "/moonshine-tiny.gguf",
                                      "--seed 1");
}

std::vector<std::vector<float>> clips(bool equal) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < 4; ++i)
        out.push_back(family_bench::gaussian(size_t(equal ? 48000 : 48000 - 8000 * i), 11 + i, 0.1f));
    return out;
}

void batch_vs_serial(benchmark::State& state) {
    const int which = int(state.range(0)), threads = int(state.range(1));
    const bool equal = state.range(2) != 0;
    family_bench::BenchSession loaded(model_path(which), threads);
    if (!loaded.model || !loaded.session) {
        state.SkipWithError("cannot load the model");
        return;
    }
    const auto audio = clips(equal);
    batch_bench::Figures f;
    for (auto _ : state) f = batch_bench::measure(loaded.session, audio, 3);
    if (const std::string error = f.error(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.SetLabel(std::string(which == seed ? "seed " : "tiny ") + (equal ? "4x3s" : "3,2.5,2,1.5s"));
    batch_bench::report(state, threads, f);
}

BENCHMARK(batch_vs_serial)
    ->ArgNames({"model", "threads", "equal"})
    ->ArgsProduct({{seed, tiny}, {1, 4}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return batch_bench::run_benchmarks(argc, argv); }
