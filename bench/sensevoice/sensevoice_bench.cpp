// SenseVoice speed with the released small model's sizes (random weights): the encoder with its
// CTC head on 30 seconds of audio, on 1 and 4 threads, against the PyTorch reference of the same
// file timed in the same run (vs_torch above 1 means this library is faster).
//   sensevoice_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/model.h"
#include "family_bench.h"
#include "transcribe.h"

namespace {

constexpr int k_seconds = 30;
// 30 s of 10 ms frames stacked every 6 frames, as the small model's front end does.
constexpr int k_rows = (k_seconds * 100 - 7) / 6 + 1;

std::string model_path() {
    return family_bench::ensure_model(SENSEVOICE_TOOL, std::string(SENSEVOICE_BENCH_WORK) + "/sensevoice-small.gguf",
                                      "--dims small --seed 3");
}

double torch_ms(const std::string& model, int threads) {
    static std::map<int, double> cache;
    if (auto it = cache.find(threads); it == cache.end())
        cache[threads] = family_bench::run_peer("sensevoice_reference_time.py",
                                                family_bench::quote(model) + " --threads " + std::to_string(threads) +
                                                    " --rows " + std::to_string(k_rows))["encoder_ms"];
    return cache[threads];
}

void encoder(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string path = model_path();
    family_bench::BenchSession loaded(path, threads);
    if (!loaded.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session* session = loaded.session;
    const std::vector<float> audio = family_bench::noise(size_t(16000) * k_seconds);
    double best = 1e30;
    for (auto _ : state) {
        if (transcribe_run(session, audio.data(), int(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        best = std::min(best, session->t_encoder_us / 1000.0);
    }
    const double peer = torch_ms(path, threads);
    state.counters["encoder_ms"] = best;
    state.counters["torch_encoder_ms"] = peer;
    if (peer > 0) state.counters["vs_torch"] = peer / best;
}

BENCHMARK(encoder)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
