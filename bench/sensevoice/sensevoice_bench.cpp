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
    transcribe_model* model = nullptr;
    if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> audio(size_t(16000) * k_seconds);
    for (float& x : audio) x = n(rng);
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
    transcribe_session_free(session);
    transcribe_model_free(model);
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
