// canary speed with a 24-block, 1024-wide FastConformer encoder and an 8-layer, 1024-wide
// decoder (random F16 weights): the encoder on 30 s of audio and the time per decoded token
// (the repetition guard off, so every run decodes its 512-token budget), on 1 and 4 threads.
// The same file is timed with a PyTorch peer (K/V cache) in the same run; vs_torch_* say how
// many times faster this library is. Decoding also reports the weight bytes read per token
// divided by the time per token, next to this machine's copy bandwidth.
//   canary_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "family_bench.h"
#include "transcribe.h"

namespace {

constexpr int k_seconds = 30;

const std::string& model_path() {
    static const std::string path = family_bench::ensure_model(
        CANARY_TOOL, std::string(CANARY_BENCH_WORK) + "/canary-1b-f16.gguf", "--dims 1b --matrix f16 --seed 5");
    return path;
}

// Weights one decoded token reads: every decoder matrix but the cross keys and values (projected
// once), the head, and the cross keys and values of every layer over the encoder frames.
double bytes_per_token(const transcribe::canary::CanaryModel& m, int T) {
    const auto& hp = m.hparams;
    const double H = hp.dec_d_model, Fd = hp.dec_d_ff, V = hp.dec_vocab_size, L = hp.dec_n_layers;
    const double f16 = 2.0;
    return f16 * (L * (6.0 * H * H + 2.0 * H * Fd) + H * V) + f16 * L * 2.0 * T * H;
}

void run_canary(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::BenchSession b(model_path(), threads);
    if (!b.model || !b.session) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const std::vector<float> audio = family_bench::noise(size_t(k_seconds) * 16000);
    auto* s = static_cast<transcribe::canary::CanarySession*>(b.session);
    transcribe_run(b.session, audio.data(), 16000, nullptr); // warm-up
    double best_enc = 1e30, best_dec = 1e30, tokens = 0;
    family_bench::BestSpent run;
    for (auto _ : state) {
        s->t_encoder_us = s->t_decoder_us = 0;
        const family_bench::Stopwatch watch;
        const transcribe_status st = transcribe_run(b.session, audio.data(), int(audio.size()), nullptr);
        run.keep(watch.spent());
        if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            state.SkipWithError("run failed");
            break;
        }
        best_enc = std::min(best_enc, s->t_encoder_us / 1000.0);
        best_dec = std::min(best_dec, s->t_decoder_us / 1000.0);
        tokens = double(s->last_tokens.size());
    }
    if (tokens <= 0) return;
    const auto& m = *static_cast<const transcribe::canary::CanaryModel*>(b.model);
    const double ms_per_token = best_dec / tokens;
    const auto torch = family_bench::run_peer("canary_reference_time.py",
                                              family_bench::quote(model_path()) + " --threads " +
                                                  std::to_string(threads) + " --seconds " + std::to_string(k_seconds) +
                                                  " --tokens " + std::to_string(int(tokens)));
    state.counters["encoder_ms"] = best_enc;
    state.counters["run_ms"] = run.ms();
    family_bench::report_cpu(state, threads, run.best, "run_");
    family_bench::report_peer_cpu(state, torch);
    state.counters["dec_ms_per_token"] = ms_per_token;
    state.counters["tokens"] = tokens;
    state.counters["dec_GBps"] = bytes_per_token(m, s->cache.t_enc) / (ms_per_token / 1000.0) / 1e9;
    state.counters["copy_GBps"] = family_bench::copy_bandwidth();
    const double torch_enc = torch.count("encoder_ms") ? torch.at("encoder_ms") : 0.0;
    const double torch_dec = torch.count("decoder_ms") ? torch.at("decoder_ms") : 0.0;
    state.counters["torch_encoder_ms"] = torch_enc;
    state.counters["torch_dec_ms_per_token"] = torch_dec / tokens;
    if (torch_enc > 0) state.counters["vs_torch_enc"] = torch_enc / best_enc;
    if (torch_dec > 0) state.counters["vs_torch_dec_per_token"] = (torch_dec / tokens) / ms_per_token;
}

BENCHMARK(run_canary)->ArgNames({"threads"})->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    // Random weights soon repeat themselves; every run decodes its whole budget instead.
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    std::printf("PyTorch peer: float32 weights, torch.set_num_threads = the bench's threads, "
                "MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_/MALLOC_TOP_PAD_ large, one warm-up run, best of 2\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
