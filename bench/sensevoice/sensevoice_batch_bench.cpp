// SenseVoice batches against the same utterances one by one through transcribe_run on the same
// session (batch_vs_serial.h), on 1 and 4 threads: four utterances of 8 s (lengths:2, one
// unmasked pass), of 8 s less up to 150 ms (lengths:1, one padded, masked pass) and of 8, 7, 6
// and 5 s (lengths:0, one pass each), on the seed model and on one of the released small model's
// sizes (random weights). serial_over_batch below 1 means the batch lost (serial_over_batch_cpu
// the same in CPU time); serial_cpu_per_wall and batch_cpu_per_wall are the threads each way kept
// busy. Pin with taskset.
//   sensevoice_batch_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "batch_vs_serial.h"
#include "family_bench.h"

namespace {

enum Model { seed = 0, small = 1 };

std::string model_path(int which) {
    if (which == seed) return std::string(ORVIK_SEED_DIR) + "/sensevoice.gguf";
    return family_bench::ensure_model(SENSEVOICE_TOOL, std::string(SENSEVOICE_BENCH_WORK) + "/sensevoice-small.gguf",
                                      "--dims small --seed 3");
}

enum Lengths { unequal = 0, nearly = 1, equal = 2 };

// Four utterances: 8 s each; 8 s less 0, 50, 100 and 150 ms (one masked pass); 8, 7, 6 and 5 s.
std::vector<std::vector<float>> clips(int lengths) {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < 4; ++i) {
        const size_t ms = lengths == equal ? 8000 : lengths == nearly ? 8000 - 50 * i : 8000 - 1000 * i;
        out.push_back(family_bench::gaussian(ms * 16, uint32_t(11 + i), 0.1f));
    }
    return out;
}

void batch_vs_serial(benchmark::State& state) {
    const int which = int(state.range(0)), threads = int(state.range(1));
    const int lengths = int(state.range(2));
    family_bench::BenchSession loaded(model_path(which), threads);
    if (!loaded.model || !loaded.session) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const auto audio = clips(lengths);
    batch_bench::Figures f;
    for (auto _ : state) f = batch_bench::measure(loaded.session, audio, which == seed ? 15 : 2);
    if (const std::string error = f.error(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    static const char* const names[] = {" 8,7,6,5s", " 8,7.95,7.9,7.85s", " 4x8s"};
    state.SetLabel(std::string(which == seed ? "seed" : "small") + names[lengths]);
    batch_bench::report(state, threads, f);
}

BENCHMARK(batch_vs_serial)
    ->ArgNames({"model", "threads", "lengths"})
    ->ArgsProduct({{seed, small}, {1, 4}, {equal, nearly, unequal}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return batch_bench::run_benchmarks(argc, argv); }
