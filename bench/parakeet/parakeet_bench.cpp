// Parakeet speed with the dimensions of the 0.6B TDT model (random F16 weights): the encoder
// and the host TDT decode on 30 seconds and on 10 minutes of audio (a long-form run: ours cuts
// it into pieces, the peer runs the windowed local attention over all of it), on 1 and 4
// threads, each run pinned to as many cores as threads with the peer on the same cores. The
// same model file is timed with a PyTorch FastConformer and TDT loop in the same run; vs_torch_*
// say how many times faster this library is (above 1 is faster). The decoder's weight traffic
// per token is printed beside the machine's copy bandwidth.
//   bench_parakeet [benchmark flags]     (--benchmark_filter=seconds:30 for the short runs only)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "family_bench.h"
#include "peer.h"
#include "transcribe.h"

namespace {


using family_bench::quote;

constexpr int k_max_threads = 4;

std::string model_path() {
    return family_bench::ensure_model(PARAKEET_TOOL, std::string(PARAKEET_BENCH_WORK) + "/parakeet-0.6b.gguf",
                                      "--dims 0.6b --f16 --seed 5");
}

struct TorchTimes {
    double encoder_ms = 0.0;
    double decoder_ms = 0.0;
    double tokens = 0.0;
};

// The peer on the same cores as this run, with as many threads.
TorchTimes torch_times(const std::string& model, int threads, int seconds) {
    static std::map<std::pair<int, int>, TorchTimes> cache;
    const auto key = std::make_pair(threads, seconds);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const auto peer = family_bench::run_peer_on_cores(
        "parakeet_reference_time.py", quote(model) + " --repeat 2 --seconds " + std::to_string(seconds), threads);
    TorchTimes t{family_bench::peer_value(peer, "encoder_ms"), family_bench::peer_value(peer, "decoder_ms"),
                 family_bench::peer_value(peer, "tokens")};
    cache[key] = t;
    return t;
}

struct Loaded {
    transcribe_model* model = nullptr;
    std::string path;
};

Loaded& shared_model() {
    static Loaded m;
    if (!m.model) {
        m.path = model_path();
        if (!m.path.empty()) transcribe_model_load_file(m.path.c_str(), nullptr, &m.model);
    }
    return m;
}

void run_parakeet(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int seconds = int(state.range(1));
    Loaded& m = shared_model();
    if (!m.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(m.model, &sp, &session);
    const std::vector<float> audio = family_bench::noise(size_t(seconds) * 16000);
    family_bench::pin_to_cores(threads);
    double best_enc = 1e30, best_dec = 1e30, tokens = 0;
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        if (transcribe_run(session, audio.data(), int(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) {
            state.SkipWithError("run failed");
            break;
        }
        run.keep(watch.spent());
        best_enc = std::min(best_enc, session->t_encoder_us / 1000.0);
        best_dec = std::min(best_dec, session->t_decoder_us / 1000.0);
        tokens = double(static_cast<transcribe::parakeet::ParakeetSession*>(session)->raw_tokens.size());
    }
    const auto* pm = static_cast<const transcribe::parakeet::ParakeetModel*>(m.model);
    const auto& hp = pm->hparams;
    // Weights one emitted token reads: the predictor stack (the first layer's input product is a
    // table row) and the joint's predictor and output halves.
    const double h = hp.predictor.hidden, J = hp.joint.hidden, n_out = hp.predictor.vocab + hp.joint.num_extra_outputs;
    const double bytes_per_token = 4.0 * ((hp.predictor.n_layers * 8.0 - 4.0) * h * h + h * J + J * n_out);
    const TorchTimes torch = torch_times(m.path, threads, seconds);
    state.counters["load"] = peer::load_average();
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    family_bench::pin_to_cores(k_max_threads);
    state.counters["encoder_ms"] = best_enc;
    state.counters["decoder_ms"] = best_dec;
    state.counters["tokens"] = tokens;
    if (tokens > 0) {
        const double ms_per_token = best_dec / tokens;
        state.counters["dec_ms_per_token"] = ms_per_token;
        state.counters["dec_GBps"] = bytes_per_token / (ms_per_token / 1000.0) / 1e9;
        state.counters["copy_GBps"] = family_bench::copy_bandwidth();
        if (torch.tokens > 0 && torch.decoder_ms > 0)
            state.counters["vs_torch_dec_per_token"] = (torch.decoder_ms / torch.tokens) / ms_per_token;
    }
    state.counters["torch_encoder_ms"] = torch.encoder_ms;
    state.counters["torch_decoder_ms"] = torch.decoder_ms;
    if (torch.encoder_ms > 0) state.counters["vs_torch_enc"] = torch.encoder_ms / best_enc;
    transcribe_session_free(session);
}

BENCHMARK(run_parakeet)
    ->ArgNames({"threads", "seconds"})
    ->Args({1, 30})
    ->Args({4, 30})
    ->Args({1, 600})
    ->Args({4, 600})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("parakeet_bench: each run pinned to the first 1 or %d of cores %s, the peer on the same cores\n",
                k_max_threads, peer::cpu_list(k_max_threads).c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
