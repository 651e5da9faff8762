// Voxtral-realtime speed at the widths of the writer's "layer" model (encoder 1280, decoder 3072,
// vocabulary 131072, decoder ring 8192) with only 2 encoder and 2 decoder layers so that it fits
// in a few GB next to its PyTorch peer, F16 random weights, on 1 and 4 threads:
//   stream_step   4 s of audio fed 80 ms at a time, one incremental step per feed (log-mel,
//                 embedder, encoder through its ring, one decoder position); per-step latency,
//                 the slowest step and the real-time factor (compute time / audio time);
//   batch         4 clips of 4 s through the batched run, against the same clips one run each;
//   whole_clip    a 10-second single run, plain greedy steps (drafts 0) or speculative
//                 verification of 1 or 3 drafted tokens per pass;
//   stream_feeds  4 s streamed on 4 threads in pieces of 10, 20 and 80 ms, back to back and paced
//                 in real time, with the CPU spent between feeds (stream_feeds.h).
// Each row reports the process CPU time of its best pass beside the wall time (cpu_per_wall
// near the thread count: it computed on all of them).
// A PyTorch voxtral_realtime (F32, K/V caches) is timed on the same file in the same run:
// vs_torch says how many times faster this library is. Its streaming step leaves out the
// log-mel front end, which this library's step includes.
//   bench_voxtral_realtime [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "arch/arch.h"
#include "arch/voxtral_realtime/model.h"
#include "family_bench.h"
#include "stream_feeds.h"
#include "transcribe.h"

namespace {

using transcribe::voxtral_realtime::Session;

constexpr int k_seconds = 10, k_stream_seconds = 4, k_batch = 4, k_batch_seconds = 4, k_rate = 16000,
              k_feed = k_rate * 80 / 1000, k_peer_steps = 16;

std::string model_path() {
    return family_bench::ensure_model(VRT_TOOL, std::string(VRT_BENCH_WORK) + "/voxtral_realtime-layer-f16.gguf",
                                      "--dims layer --f16 --seed 5");
}

struct Peer {
    double encoder_ms = 0, prefill_ms = 0, step_ms = 0, stream_step_ms = 0, cpu_per_wall = 0, stream_cpu_per_wall = 0;
};

// Started after pinning, so the peer runs on the same cores.
Peer peer(int threads) {
    static std::map<int, Peer> cache;
    if (auto it = cache.find(threads); it != cache.end()) return it->second;
    const std::string n = std::to_string(threads);
    setenv("OPENBLAS_NUM_THREADS", n.c_str(), 1);
    setenv("OMP_NUM_THREADS", n.c_str(), 1);
    auto out = family_bench::run_peer("voxtral_realtime_reference_time.py",
                                      family_bench::quote(model_path()) + " --threads " + std::to_string(threads) +
                                          " --seconds " + std::to_string(k_seconds) + " --steps " +
                                          std::to_string(k_peer_steps) + " --repeat 1");
    return cache[threads] = Peer{out["encoder_ms"],   out["prefill_ms"],   out["step_ms"],
                                 out["stream_step_ms"], out["cpu_per_wall"], out["stream_cpu_per_wall"]};
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void stream_step(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    family_bench::BenchSession b(model_path(), threads);
    if (b.model == nullptr || b.session == nullptr) return state.SkipWithError("cannot write or load the model");
    const transcribe::Arch& ops = transcribe::voxtral_realtime::arch;
    const std::vector<float> audio = family_bench::noise(size_t(k_stream_seconds) * k_rate);
    // The model's delay, a step on every feed.
    const transcribe_voxtral_realtime_stream_ext ext{24, transcribe::voxtral_realtime::k_stream_ext_kind, 0, -1, 0};
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &ext};
    auto run = [&](std::vector<double>& steps) {
        steps.clear();
        if (ops.stream_begin(b.session, nullptr, &sp) != TRANSCRIBE_STATUS_OK) return false;
        for (size_t at = 0; at < audio.size(); at += k_feed) {
            const auto t0 = std::chrono::steady_clock::now();
            if (ops.stream_feed(b.session, audio.data() + at, k_feed, nullptr) != TRANSCRIBE_STATUS_OK) return false;
            steps.push_back(ms_since(t0));
        }
        return ops.stream_finalize(b.session, nullptr) == TRANSCRIBE_STATUS_OK;
    };
    std::vector<double> steps;
    if (!run(steps)) return state.SkipWithError("stream failed"); // warm-up
    const auto& st = static_cast<Session*>(b.session)->stream;
    double best_total = 1e30, best_mean = 0, best_max = 0;
    family_bench::BestSpent best;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        if (!run(steps)) return state.SkipWithError("stream failed");
        best.keep(watch.spent());
        // Steps once the decoder runs: each of them also writes one token.
        const size_t first = size_t(1 + st.delay + 1); // feeds before the prompt is covered
        double total = 0, decoding = 0, worst = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            total += steps[i];
            if (i >= first) {
                decoding += steps[i];
                worst = std::max(worst, steps[i]);
            }
        }
        if (total < best_total) {
            best_total = total;
            best_mean = decoding / double(std::max<size_t>(1, steps.size() - first));
            best_max = worst;
        }
    }
    const Peer p = peer(threads);
    state.counters["ms_per_step"] = best_mean;
    state.counters["max_step_ms"] = best_max;
    state.counters["rtf"] = best_total / (1000.0 * k_stream_seconds);
    state.counters["tokens"] = double(st.tokens.size());
    state.counters["stream_ms"] = best.ms();
    family_bench::report_cpu(state, threads, best.best);
    state.counters["torch_ms_per_step"] = p.stream_step_ms;
    state.counters["torch_cpu_per_wall"] = p.stream_cpu_per_wall;
    if (p.stream_step_ms > 0 && best_mean > 0) state.counters["vs_torch"] = p.stream_step_ms / best_mean;
}

void whole_clip(benchmark::State& state) {
    const int threads = int(state.range(0)), drafts = int(state.range(1));
    family_bench::pin_to_cores(threads);
    family_bench::BenchSession b(model_path(), threads);
    if (b.model == nullptr || b.session == nullptr) return state.SkipWithError("cannot write or load the model");
    const std::vector<float> audio = family_bench::noise(size_t(k_seconds) * k_rate);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.speculative_tokens = drafts;
    auto& s = *static_cast<Session*>(b.session);
    if (transcribe_run(b.session, audio.data(), int(audio.size()), &rp) != TRANSCRIBE_STATUS_OK)
        return state.SkipWithError("run failed"); // warm-up
    double enc = 0, dec = 0;
    family_bench::BestSpent best;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        if (transcribe_run(b.session, audio.data(), int(audio.size()), &rp) != TRANSCRIBE_STATUS_OK)
            return state.SkipWithError("run failed");
        const family_bench::Spent spent = watch.spent();
        if (spent.wall_ms < best.ms()) {
            best.keep(spent);
            enc = double(s.t_encoder_us) / 1000.0;
            dec = double(s.t_decoder_us) / 1000.0;
        }
    }
    const double tokens = double(s.last_tokens.size());
    const Peer p = peer(threads);
    // The peer decodes greedily: the prefill, then one step per further token.
    const double torch_ms = p.encoder_ms + p.prefill_ms + p.step_ms * std::max(0.0, tokens - 1);
    state.counters["ms"] = best.ms();
    family_bench::report_cpu(state, threads, best.best);
    state.counters["encoder_ms"] = enc;
    state.counters["decoder_ms"] = dec;
    state.counters["tokens"] = tokens;
    state.counters["dec_ms_per_token"] = dec / std::max(1.0, tokens);
    state.counters["torch_ms"] = torch_ms;
    state.counters["torch_cpu_per_wall"] = p.cpu_per_wall;
    if (p.step_ms > 0) state.counters["vs_torch"] = torch_ms / best.ms();
}

// The clips through the family's batched run (its table slot) and one run each.
void batch(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    family_bench::BenchSession b(model_path(), threads);
    if (b.model == nullptr || b.session == nullptr) return state.SkipWithError("cannot write or load the model");
    std::vector<std::vector<float>> clips;
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (int i = 0; i < k_batch; ++i) {
        clips.push_back(family_bench::gaussian(size_t(k_batch_seconds) * k_rate, uint32_t(10 + i), 0.1f));
        ptrs.push_back(clips.back().data());
        counts.push_back(int(clips.back().size()));
    }
    const transcribe::Arch& ops = transcribe::voxtral_realtime::arch;
    auto batched = [&] { return ops.run_batch(b.session, ptrs.data(), counts.data(), k_batch, nullptr); };
    auto serial = [&] {
        for (const auto& c : clips)
            if (transcribe_run(b.session, c.data(), int(c.size()), nullptr) != TRANSCRIBE_STATUS_OK) return false;
        return true;
    };
    if (batched() != TRANSCRIBE_STATUS_OK || !serial()) return state.SkipWithError("run failed"); // warm-up
    family_bench::BestSpent best_batch, best_serial;
    for (auto _ : state) {
        const family_bench::Stopwatch bw;
        if (batched() != TRANSCRIBE_STATUS_OK) return state.SkipWithError("batch failed");
        best_batch.keep(bw.spent());
        const family_bench::Stopwatch sw;
        if (!serial()) return state.SkipWithError("run failed");
        best_serial.keep(sw.spent());
    }
    state.counters["batch_ms"] = best_batch.ms();
    family_bench::report_cpu(state, threads, best_batch.best, "batch_");
    state.counters["serial_ms"] = best_serial.ms();
    family_bench::report_cpu(state, threads, best_serial.best, "serial_");
    state.counters["batched_vs_serial"] = best_serial.ms() / best_batch.ms();
}

void stream_feeds(benchmark::State& state) {
    constexpr int threads = 4;
    family_bench::pin_to_cores(threads);
    family_bench::BenchSession b(model_path(), threads);
    if (b.model == nullptr || b.session == nullptr) return state.SkipWithError("cannot write or load the model");
    const transcribe_voxtral_realtime_stream_ext ext{24, transcribe::voxtral_realtime::k_stream_ext_kind, 0, -1, 0};
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &ext};
    stream_feeds::time_row(state, b.session, threads, transcribe::voxtral_realtime::arch, &sp, k_stream_seconds);
}

BENCHMARK(stream_step)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(batch)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(whole_clip)
    ->ArgsProduct({{1, 4}, {0, 1, 3}})
    ->ArgNames({"threads", "drafts"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(stream_feeds)->Apply(stream_feeds::rows);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("voxtral_realtime: real widths and vocabulary (encoder 1280, decoder 3072, vocabulary 131072), "
                "only 2 encoder and 2 decoder layers, F16 weights; streams of %d s, a batch of %d clips of %d s, "
                "whole clips of %d s of noise; the peer's streaming step has no log-mel front end; one warm-up, "
                "then best of the iterations; machine load average %.2f; %s\n",
                k_stream_seconds, k_batch, k_batch_seconds, k_seconds, peer::load_average(), family_bench::load_choice());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
