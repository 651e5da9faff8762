// The audio front ends on 30 s of audio at 1 and 4 threads, against torch (torch.stft and a
// matrix product) and, for whisper's log-mel, numpy, timed in the same run on the same pinned
// cores with the peer tuned as peer.h describes. vs_torch / vs_numpy: how many times faster this
// side is (best run against best run). The front ends share their work out over the calling
// thread's session pool (as inside a run), so each row computes inside a pool of its own, and
// reports the process CPU time of its best run beside the wall time.
//   whisper80, whisper128  n_fft 400, hop 160, 80 / 128 bands (the mixed-radix single-precision path)
//   nemo512                n_fft 512, 128 bands, per-feature normalisation (the double-precision path)
//   fbank                  the Kaldi filter bank with 7/6 frame stacking (one thread by design)
// Run: build/bin/bench_log_mel
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "audio/batch_fft.h"
#include "audio/kaldi_fbank.h"
#include "audio/mel.h"
#include "family_bench.h"
#include "peer.h"
#include "runtime/session_pool.h"

namespace {

struct ReferenceTimes {
    double numpy = 0, torch = 0;
};
std::map<std::pair<std::string, int>, ReferenceTimes> g_reference; // by front end and thread count

void time_reference(int threads) {
    peer::pin_cores(threads);
    const std::string cmd = peer::environment(threads) + ORVIK_REFERENCE_PYTHON + " " + ORVIK_BENCH_DIR +
                            "/log_mel_reference_time.py " + std::to_string(threads);
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512], name[64];
        ReferenceTimes t;
        while (std::fgets(line, sizeof line, p)) {
            if (line[0] == '#')
                std::printf("peer: %s", line + 2);
            else if (std::sscanf(line, "%63s %lf %lf", name, &t.numpy, &t.torch) == 3)
                g_reference[{name, threads}] = t;
        }
        pclose(p);
    }
    peer::pin_cores(int(peer::bench_cpus().size()));
}

std::vector<float> thirty_seconds() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(30 * 16000);
    for (float& v : x) v = u(rng);
    return x;
}

transcribe::MelConfig config_named(const std::string& name) {
    transcribe::MelConfig c; // nemo512: the defaults
    if (name == "whisper80" || name == "whisper128") {
        c.n_mels = name == "whisper80" ? 80 : 128;
        c.n_fft = 400;
        c.window = "hann_periodic";
        c.pre_emphasis = 0.0f;
        c.normalize = "per_utterance";
    }
    return c;
}

void report(benchmark::State& state, const std::string& name, int threads, const family_bench::Spent& spent) {
    const double best = spent.wall_ms / 1e3;
    family_bench::report_cpu(state, threads, spent);
    const auto it = g_reference.find({name, threads});
    if (it != g_reference.end()) {
        if (it->second.numpy > 0) state.counters["vs_numpy"] = it->second.numpy / best;
        if (it->second.torch > 0) state.counters["vs_torch"] = it->second.torch / best;
    }
    state.counters["best_ms"] = best * 1e3;
    state.counters["load"] = peer::load_average();
}

// Best of the iterations on a pool of `threads` threads made the calling thread's, as a session's is.
template <class F> family_bench::Spent best_of(benchmark::State& state, int threads, F&& run) {
    transcribe::SessionPool pool;
    const transcribe::SessionPool::Use use(pool, threads);
    run(); // warm-up: the pool's threads
    family_bench::BestSpent best;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        run();
        best.keep(watch.spent());
    }
    return best.best;
}

void log_mel(benchmark::State& state, const std::string& name) {
    const int threads = static_cast<int>(state.range(0));
    peer::pin_cores(threads);
    const auto x = thirty_seconds();
    const transcribe::MelFrontend fe(config_named(name));
    std::vector<float> out;
    int rows = 0, cols = 0;
    const family_bench::Spent best = best_of(state, threads, [&] {
        fe.compute(x.data(), x.size(), out, rows, cols, threads, 0);
        benchmark::DoNotOptimize(out.data());
    });
    report(state, name, threads, best);
    peer::pin_cores(int(peer::bench_cpus().size()));
}

void fbank(benchmark::State& state) {
    peer::pin_cores(1);
    const auto x = thirty_seconds();
    transcribe::KaldiFbankParams p;
    p.lfr_m = 7;
    p.lfr_n = 6;
    p.out_dim = 7 * 80;
    p.upscale_samples = true;
    const transcribe::KaldiFbankFrontend fe(p);
    std::vector<float> out;
    const family_bench::Spent best = best_of(state, 1, [&] {
        fe.compute(x.data(), x.size(), out);
        benchmark::DoNotOptimize(out.data());
    });
    report(state, "fbank", 1, best);
    peer::pin_cores(int(peer::bench_cpus().size()));
}

BENCHMARK_CAPTURE(log_mel, whisper80, std::string("whisper80"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(log_mel, whisper128, std::string("whisper128"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(log_mel, nemo512, std::string("nemo512"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fbank)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    family_bench::threads_as_named();
    for (int threads : {1, 4}) {
        time_reference(threads);
        for (const char* name : {"whisper80", "whisper128", "nemo512", "fbank"}) {
            const auto it = g_reference.find({name, threads});
            if (it == g_reference.end()) continue;
            std::printf("reference, %s, %d thread(s): numpy %.2f ms, torch %.2f ms (30 s)\n", name, threads,
                        it->second.numpy * 1e3, it->second.torch * 1e3);
        }
    }
    std::printf("load average %.2f; frame-batch kernels: %s\n", peer::load_average(), transcribe::mel::batch_kernels().name);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
