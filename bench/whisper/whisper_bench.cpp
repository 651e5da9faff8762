// Whisper speed with the released tiny, base and small dimensions (random weights, F32 and F16
// matrices): the encoder on one 30-second window and a 100-token greedy decode, on 1 and 4 threads.
// The same model file is timed with a PyTorch whisper tuned as peer.h describes, on the same pinned
// cores, in the same run; vs_torch_enc and vs_torch_dec say how many times faster this library is
// (above 1 is faster). enc_gflops and torch_enc_gflops are the encoders' achieved rates beside
// peak_gflops, the measured FMA peak of the cores used. default_threads_when_pinned compares the
// library's default thread count with the right one when the process may use 1, 2 or 4 CPUs.
// Every row gives the process CPU time of its best run and CPU ms per wall ms (decode_busy's busy
// loops left out).
//   bench_whisper [benchmark flags]     (ORVIK_BENCH_CPUS=4-7 picks the cores)
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/model.h"
#include "arch/whisper/whisper_model.h"
#include "runtime/threads.h"
#include "family_bench.h"
#include "transcribe.h"
#include "whisper_greedy.h"

namespace {

namespace fs = std::filesystem;

constexpr int k_tokens = 100;
constexpr int k_prompt = 4; // start, language, task, no timestamps

std::string quote(const std::string& s) { return "'" + s + "'"; }

// The model file of one size, written once per build tree.
std::string model_path(const std::string& dims, bool f16) {
    const std::string path = std::string(WHISPER_BENCH_WORK) + "/whisper-" + dims + (f16 ? "-f16" : "") + ".gguf";
    if (!fs::exists(path)) {
        // Decoding stops when the decoder context is full: exactly k_tokens greedy tokens.
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(WHISPER_TOOL) + " --out " +
                                quote(path) + " --dims " + dims + " --text-ctx " + std::to_string(k_prompt + k_tokens) +
                                " --seed 5" + (f16 ? " --f16" : "");
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

struct TorchTimes {
    double encoder_ms = 0.0;
    double decoder_ms = 0.0;
};

TorchTimes torch_times(const std::string& model, int threads, bool busy = false) {
    static std::map<std::tuple<std::string, int, bool>, TorchTimes> cache;
    const auto key = std::make_tuple(model, threads, busy);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto out = family_bench::run_peer("whisper_reference_time.py",
                                      quote(model) + " --threads " + std::to_string(threads) + " --tokens " +
                                          std::to_string(k_tokens),
                                      threads);
    return cache[key] = TorchTimes{out["encoder_ms"], out["decoder_ms"]};
}

// One spinning thread on every core of the machine while it lives: other programs competing
// for the cores, as on a busy desktop.
class BusyLoops {
public:
    BusyLoops() {
        for (int c = 0; c < int(std::thread::hardware_concurrency()); ++c) {
            threads_.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(c, &set);
            pthread_setaffinity_np(threads_.back().native_handle(), sizeof set, &set);
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Floating-point operations of the encoder on one 30-second window (3000 mel frames, 1500 positions).
double encoder_flops(const transcribe_model* model) {
    const auto* m = dynamic_cast<const transcribe::whisper::WhisperModel*>(model);
    if (m == nullptr) return 0;
    const auto& hp = m->hparams;
    const double d = hp.enc_d_model, ff = hp.enc_ffn_dim, mels = hp.enc_num_mel_bins, t = 1500;
    const double convs = 2 * 3000 * d * mels * 3 + 2 * t * d * d * 3;
    return convs + hp.enc_n_layers * (8 * t * d * d + 4 * t * d * ff + 4 * t * t * d);
}

void run_whisper(benchmark::State& state, const std::string& dims, bool f16) {
    const int threads = int(state.range(0));
    peer::pin_cores(threads);
    const std::string path = model_path(dims, f16);
    family_bench::BenchSession loaded(path, threads);
    if (!loaded.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_model* model = loaded.model;
    transcribe_session* session = loaded.session;
    const std::vector<float> audio = family_bench::noise(480000);
    bench_whisper::GreedyEnglish greedy;
    const transcribe_run_params& rp = greedy.run;
    double best_enc = 1e30, best_dec = 1e30;
    // The library runs a graph on fewer threads while other programs hold the cores: the count
    // it would take now, so a busy machine's figures read as what they are.
    const int allowed = transcribe::configure_sched_n_threads(nullptr, threads);
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        if (transcribe_run(session, audio.data(), int(audio.size()), &rp) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        run.keep(watch.spent());
        best_enc = std::min(best_enc, session->t_encoder_us / 1000.0);
        best_dec = std::min(best_dec, session->t_decoder_us / 1000.0);
    }
    const TorchTimes torch = torch_times(path, threads);
    const double flops = encoder_flops(model);
    state.counters["encoder_ms"] = best_enc;
    state.counters["decoder_ms"] = best_dec;
    state.counters["torch_encoder_ms"] = torch.encoder_ms;
    state.counters["torch_decoder_ms"] = torch.decoder_ms;
    if (torch.encoder_ms > 0) state.counters["vs_torch_enc"] = torch.encoder_ms / best_enc;
    if (torch.decoder_ms > 0) state.counters["vs_torch_dec"] = torch.decoder_ms / best_dec;
    state.counters["enc_gflops"] = flops / best_enc / 1e6;
    if (torch.encoder_ms > 0) state.counters["torch_enc_gflops"] = flops / torch.encoder_ms / 1e6;
    state.counters["peak_gflops"] = peer::fma_peak_gflops() * threads;
    state.counters["threads_allowed"] = allowed;
    state.counters["load"] = peer::load_average();
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    state.SetLabel("cpus " + peer::cpu_list(threads));
    peer::pin_cores(int(peer::bench_cpus().size()));
}

// Per-token decode time of tiny (F16) on 1 and 4 threads, on quiet cores and with a busy loop
// on every core; the peer decodes under the same load. The encoder's time and rate under the same
// load are printed beside it.
void decode_busy(benchmark::State& state) {
    const int threads = int(state.range(0));
    const bool busy = state.range(1) != 0;
    peer::pin_cores(threads);
    const std::string path = model_path("tiny", true);
    family_bench::BenchSession loaded(path, threads);
    if (!loaded.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const std::vector<float> audio = family_bench::noise(480000);
    bench_whisper::GreedyEnglish greedy;
    const transcribe_run_params& rp = greedy.run;
    const std::vector<int> before = family_bench::thread_ids();
    std::unique_ptr<BusyLoops> load;
    if (busy) load = std::make_unique<BusyLoops>();
    const std::vector<int> loops = family_bench::threads_started_since(before);
    double best = 1e30, best_enc = 1e30;
    family_bench::BestSpent run;
    for (auto _ : state) {
        const auto watch = family_bench::Stopwatch::thread_by_thread(loops);
        if (transcribe_run(loaded.session, audio.data(), int(audio.size()), &rp) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        run.keep(watch.spent());
        best = std::min(best, loaded.session->t_decoder_us / 1000.0 / k_tokens);
        best_enc = std::min(best_enc, loaded.session->t_encoder_us / 1000.0);
    }
    const TorchTimes torch = torch_times(path, threads, busy);
    load.reset();
    state.counters["ms_per_token"] = best;
    state.counters["encoder_ms"] = best_enc;
    state.counters["enc_gflops"] = encoder_flops(loaded.model) / best_enc / 1e6;
    state.counters["peak_gflops"] = peer::fma_peak_gflops() * threads;
    if (torch.decoder_ms > 0) {
        state.counters["torch_ms_per_token"] = torch.decoder_ms / k_tokens;
        state.counters["vs_torch_dec"] = torch.decoder_ms / k_tokens / best;
    }
    state.counters["load"] = peer::load_average();
    family_bench::report_cpu(state, threads, run.best, "run_");
    state.SetLabel(std::string(busy ? "busy" : "quiet") + ", cpus " + peer::cpu_list(threads));
    peer::pin_cores(int(peer::bench_cpus().size()));
}

// A process allowed fewer CPUs than the machine has (as under taskset, a container's CPU set or
// a CI job's cores): one run of a 4-second recording on tiny (F16) with the library's default
// thread count against one with the count of CPUs allowed. default_vs_right is the default's time
// over the other's; the goal is at most 1.3.
void default_threads_when_pinned(benchmark::State& state) {
    const int cpus = int(state.range(0));
    if (!peer::pin_cores(cpus) || int(peer::bench_cpus().size()) < cpus) {
        state.SkipWithError("not enough cores");
        peer::pin_cores(int(peer::bench_cpus().size()));
        return;
    }
    const std::string path = model_path("tiny", true);
    family_bench::BenchSession by_default(path, 0), right(path, cpus);
    if (!by_default.session || !right.session) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const std::vector<float> audio = family_bench::noise(64000);
    bench_whisper::GreedyEnglish greedy;
    // The two sessions take turns, so that a change in the machine's load falls on both.
    auto timed = [&](transcribe_session* session, family_bench::BestSpent& best) {
        const family_bench::Stopwatch watch;
        if (transcribe_run(session, audio.data(), int(audio.size()), &greedy.run) != TRANSCRIBE_STATUS_OK) return false;
        best.keep(watch.spent());
        return true;
    };
    family_bench::BestSpent by_default_best, right_best;
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) ok = timed(by_default.session, by_default_best) && timed(right.session, right_best);
        if (!ok) {
            state.SkipWithError("run failed");
            break;
        }
    }
    const double default_ms = by_default_best.ms(), right_ms = right_best.ms();
    state.counters["default_ms"] = default_ms;
    family_bench::report_cpu(state, transcribe::default_n_threads(0), by_default_best.best, "default_");
    state.counters["right_ms"] = right_ms;
    family_bench::report_cpu(state, cpus, right_best.best, "right_");
    state.counters["default_vs_right"] = right_ms > 0 ? default_ms / right_ms : 0;
    state.counters["default_threads"] = transcribe::default_n_threads(0);
    state.counters["load"] = peer::load_average();
    state.SetLabel("cpus " + peer::cpu_list(cpus));
    peer::pin_cores(int(peer::bench_cpus().size()));
}

void tiny(benchmark::State& state) { run_whisper(state, "tiny", false); }
void tiny_f16(benchmark::State& state) { run_whisper(state, "tiny", true); }
void base(benchmark::State& state) { run_whisper(state, "base", false); }
void base_f16(benchmark::State& state) { run_whisper(state, "base", true); }
void small(benchmark::State& state) { run_whisper(state, "small", false); }
void small_f16(benchmark::State& state) { run_whisper(state, "small", true); }

BENCHMARK(default_threads_when_pinned)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_busy)->ArgsProduct({{1, 4}, {0, 1}})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(tiny)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(tiny_f16)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(base)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(base_f16)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(small)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(small_f16)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("FMA peak %.0f GFLOP/s per core; load average %.1f; bench cpus %s; %s\n", peer::fma_peak_gflops(),
                peer::load_average(), peer::cpu_list(64).c_str(), family_bench::load_choice());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
