// Log-mel of 30 s of audio on 1 and 4 threads, against numpy and torch timed on the same
// machine, tuned and pinned as peer.h describes. The counters vs_numpy and vs_torch say how
// many times faster this front end is.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "audio/mel.h"
#include "peer.h"

namespace {

struct ReferenceTimes {
    double numpy = 0, torch = 0;
};
std::map<int, ReferenceTimes> g_reference; // by thread count

ReferenceTimes time_reference(int threads) {
    peer::pin_cores(threads);
    const std::string cmd = peer::environment(threads) + ORVIK_REFERENCE_PYTHON + " " + ORVIK_BENCH_DIR +
                            "/log_mel_reference_time.py " + std::to_string(threads);
    ReferenceTimes t;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf %lf", &t.numpy, &t.torch) != 2) t = {};
        char line[512];
        while (std::fgets(line, sizeof line, p))
            if (line[0] == '#') std::printf("peer: %s", line + 2);
        pclose(p);
    }
    peer::pin_cores(int(peer::bench_cpus().size()));
    return t;
}

std::vector<float> thirty_seconds() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(30 * 16000);
    for (float& v : x) v = u(rng);
    return x;
}

transcribe::MelConfig config_named(const std::string& name) {
    transcribe::MelConfig c;
    if (name == "n_fft400") {
        c.n_mels = 80;
        c.n_fft = 400;
        c.window = "hann_periodic";
        c.pre_emphasis = 0.0f;
        c.normalize = "per_utterance";
    }
    return c;
}

void log_mel(benchmark::State& state, const std::string& config) {
    const int threads = static_cast<int>(state.range(0));
    peer::pin_cores(threads);
    const auto x = thirty_seconds();
    const transcribe::MelFrontend fe(config_named(config));
    std::vector<float> out;
    int rows = 0, cols = 0;
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        fe.compute(x.data(), x.size(), out, rows, cols, threads, 0);
        benchmark::DoNotOptimize(out.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Best run against the references' best run: how many times faster this front end is.
    if (config != "n_fft400") return; // the references time that configuration only
    const ReferenceTimes& ref = g_reference[threads];
    if (ref.numpy > 0) state.counters["vs_numpy"] = ref.numpy / best;
    if (ref.torch > 0) state.counters["vs_torch"] = ref.torch / best;
    state.counters["load"] = peer::load_average();
    peer::pin_cores(int(peer::bench_cpus().size()));
}

BENCHMARK_CAPTURE(log_mel, n_fft400, std::string("n_fft400"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(log_mel, n_fft512, std::string("n_fft512"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (int threads : {1, 4}) {
        g_reference[threads] = time_reference(threads);
        std::printf("reference, %d thread(s): numpy %.1f ms, torch %.1f ms (30 s, n_fft 400, 80 bands)\n", threads,
                    g_reference[threads].numpy * 1e3, g_reference[threads].torch * 1e3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
