// Fun-ASR-nano speed with the released nano sizes (random weights, F16 matrices): the encoder and
// adaptor on 30 seconds of audio and the time per generated token, on 1 and 4 threads, against a
// float32 PyTorch peer of the same file timed in the same run (vs_torch above 1 means faster). The
// achieved weight traffic per token is printed next to this machine's measured copy bandwidth.
//   funasr_nano_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/model.h"
#include "family_bench.h"
#include "arch/funasr_nano/funasr_model.h"
#include "transcribe.h"

namespace {

namespace fn = transcribe::funasr_nano;

constexpr int k_seconds = 30;
// Thirty seconds at 100 frames a second is 3000 frames, and (3000 - 7) / 6 + 1 = 499 in integer
// arithmetic, which is the count of 7-frame windows at a stride of 6; the same count goes to the
// encoder's token length and to the peer's --rows.
constexpr int k_rows = (k_seconds * 100 - 7) / 6 + 1;
std::string model_path() {
    return family_bench::ensure_model(FUNASR_TOOL, std::string(FUNASR_BENCH_WORK) + "/funasr-nano.gguf",
                                      "--dims nano --f16 --seed 3");
}

struct Peer {
    double encoder_ms = 0, token_ms = 0;
};

Peer peer(const std::string& model, int threads, int prompt) {
    // The cache is keyed by thread count only, so a later call with the same threads but another
    // prompt gets the first call's figures back without starting the script again.
    static std::map<int, Peer> cache;
    if (auto it = cache.find(threads); it != cache.end()) return it->second;
    auto out = family_bench::run_peer("funasr_nano_reference_time.py",
                                      family_bench::quote(model) + " --threads " + std::to_string(threads) + " --rows " +
                                          std::to_string(k_rows) + " --prompt " + std::to_string(prompt) +
                                          " --tokens 64");
    // Both fields default to zero, so a peer that gave no figure leaves the vs_torch counters
    // unset further down.
    return cache[threads] = Peer{out["encoder_ms"], out["token_ms"]};
}

// Only the token embedding and the seven matrices of each layer are counted, so other decoder
// tensors are left out of the per-token traffic figure.
size_t decoder_bytes(const fn::FunAsrNanoWeights& w) {
    size_t n = ggml_nbytes(w.token_embd);
    for (const auto& l : w.layers)
        for (const ggml_tensor* t : {l.q, l.k, l.v, l.o, l.gate, l.up, l.down}) n += ggml_nbytes(t);
    return n;
}

void nano(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string path = model_path();
    family_bench::BenchSession loaded(path, threads);
    if (!loaded.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_model* model = loaded.model;
    transcribe_session* session = loaded.session;
    const std::vector<float> audio = family_bench::noise(size_t(16000) * k_seconds);
    const auto& fm = *dynamic_cast<const fn::FunAsrNanoModel*>(model);
    const int n_audio = fn::compute_fake_token_len(k_rows, true);
    // Random weights never end the stream: decoding runs to the output budget.
    const int budget = fn::output_budget(fm, n_audio, 1 << 20);
    // Both minima start far above any real time, so the first iteration always replaces them.
    double best_enc = 1e30, best_token = 1e30;
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        const transcribe_status st = transcribe_run(session, audio.data(), int(audio.size()), nullptr);
        run.keep(watch.spent());
        // Any other status, including a normal finish, means decoding stopped before the budget,
        // and dividing the decoder time by the budget would then understate the time per token.
        if (st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            state.SkipWithError("the run did not decode to its budget");
            break;
        }
        best_enc = std::min(best_enc, session->t_encoder_us / 1000.0);
        // The whole decoder time is spread over the budget: for example 3,200,000 microseconds
        // over a budget of 200 tokens gives 16 ms per token.
        best_token = std::min(best_token, session->t_decoder_us / 1000.0 / budget);
    }
    // The peer runs after the timed loop so it does not compete for cores, and its prompt is the
    // audio tokens plus 100 more positions.
    const Peer p = peer(path, threads, 100 + n_audio);
    const double gb = double(decoder_bytes(fm.weights)) / 1e9;
    state.counters["encoder_ms"] = best_enc;
    state.counters["token_ms"] = best_token;
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    state.counters["torch_encoder_ms"] = p.encoder_ms;
    state.counters["torch_token_ms"] = p.token_ms;
    if (p.encoder_ms > 0) state.counters["vs_torch_enc"] = p.encoder_ms / best_enc;
    if (p.token_ms > 0) state.counters["vs_torch_token"] = p.token_ms / best_token;
    // Decoder gigabytes per token divided by seconds per token: 1.2 GB at 40 ms per token reads as
    // 30 GB/s, to set beside copy_GBps.
    state.counters["weights_GBps"] = gb / (best_token / 1000.0);
    state.counters["copy_GBps"] = family_bench::copy_bandwidth();
}

// With one iteration, each "best" figure is the single run's figure.
BENCHMARK(nano)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// The repetition guard is switched off through the environment before any model loads, so that
// decoding can reach its budget on random weights.
int main(int argc, char** argv) {
    ::setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
