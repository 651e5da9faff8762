// GigaAM speed with the released v3 sizes (random weights): the log-mel front end against
// torch.stft, and a whole windowed run on long audio (10 minutes unless GIGAAM_BENCH_SECONDS says
// otherwise) against the PyTorch reference encoder over the same windows, on 1 and 4 threads.
// vs_torch above 1 means this library is faster.
//   gigaam_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/entries.h"
#include "api/model.h"
#include "family_bench.h"
#include "arch/gigaam/gigaam_model.h"
#include "transcribe.h"

namespace {

// Anything unset, zero, negative or unparseable falls back to 600 seconds; the value feeds both
// the local audio length and the peer's --seconds, so the two always time the same length.
int seconds() {
    const char* v = std::getenv("GIGAAM_BENCH_SECONDS");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 600;
}

std::string model_path() {
    return family_bench::ensure_model(GIGAAM_TOOL, std::string(GIGAAM_BENCH_WORK) + "/gigaam-v3.gguf", "--dims v3 --seed 3");
}

struct Peer {
    double frontend_ms = 0, encoder_ms = 0;
};

// Keyed by threads and mode, so the front-end peer and the whole-encoder peer each run at most
// once per thread count.
Peer peer(const std::string& model, int threads, bool frontend_only) {
    static std::map<std::pair<int, bool>, Peer> cache;
    const auto key = std::make_pair(threads, frontend_only);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto out = family_bench::run_peer("gigaam_reference_time.py",
                                      family_bench::quote(model) + " --threads " + std::to_string(threads) +
                                          " --seconds " + std::to_string(seconds()) +
                                          (frontend_only ? " --frontend-only" : ""));
    return cache[key] = Peer{out["frontend_ms"], out["encoder_ms"]};
}

// A fixed seed gives the same samples on every call, so both benchmarks and every thread count
// time identical input.
std::vector<float> audio() {
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> a(size_t(16000) * size_t(seconds()));
    for (float& x : a) x = n(rng);
    return a;
}

// When loading fails, model and session stay null and each benchmark skips on the null session.
struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    explicit Loaded(int threads) {
        const std::string path = model_path();
        if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) return;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        // The status is not checked here; callers look at session instead.
        transcribe_session_init(model, &sp, &session);
    }
    ~Loaded() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
};

void frontend(benchmark::State& state) {
    const int threads = int(state.range(0));
    Loaded l(threads);
    if (!l.session) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const auto& fe = dynamic_cast<const transcribe::gigaam::GigaamModel*>(l.model)->frontend;
    const std::vector<float> a = audio();
    std::vector<float> out;
    // compute writes the frame count and reuses out across iterations, so only the first call
    // grows the buffer.
    int frames = 0;
    // The front end shares its work out over the calling thread's session pool, as inside a run.
    const transcribe::SessionEntry entry(*l.session);
    family_bench::BestSpent best;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        fe.compute(a.data(), a.size(), out, frames, threads);
        best.keep(watch.spent());
    }
    // Peer figures come after the timed loop, so the script's threads do not overlap the timing.
    const Peer p = peer(model_path(), threads, true);
    state.counters["frontend_ms"] = best.ms();
    family_bench::report_cpu(state, threads, best.best);
    state.counters["torch_stft_ms"] = p.frontend_ms;
    if (p.frontend_ms > 0) state.counters["vs_torch"] = p.frontend_ms / best.ms();
}

void windowed_run(benchmark::State& state) {
    const int threads = int(state.range(0));
    Loaded l(threads);
    if (!l.session) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const std::vector<float> a = audio();
    // The encoder figure is the best over iterations, but decoder keeps only the last iteration's
    // value.
    double best = 1e30, decoder = 0;
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        // The loop ends on the first failure, and the skip error stops the counters from being
        // read as results.
        if (transcribe_run(l.session, a.data(), int(a.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        run.keep(watch.spent());
        best = std::min(best, l.session->t_encoder_us / 1000.0);
        decoder = l.session->t_decoder_us / 1000.0;
    }
    const Peer p = peer(model_path(), threads, false);
    state.counters["encoder_ms"] = best;
    state.counters["rnnt_decoder_ms"] = decoder;
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    state.counters["torch_encoder_ms"] = p.encoder_ms;
    // Ratio above 1 when the local encoder's best time beats the peer's.
    if (p.encoder_ms > 0) state.counters["vs_torch"] = p.encoder_ms / best;
}

// Three front-end iterations give a best of three; the long windowed run is timed once per thread
// count.
BENCHMARK(frontend)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(windowed_run)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// Library logging is silenced and threads named before Google Benchmark parses its own flags and
// runs the rows.
int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
