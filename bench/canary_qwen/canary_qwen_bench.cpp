// canary_qwen speed with the 2.5b variant's widths and vocabulary (4 of 32 encoder blocks, 2 of
// 28 decoder blocks, F16 random weights): the encoder and projection on 30 s of log-mel frames,
// the prefill of the chat prompt around its 376 audio frames, and greedy steps against the
// cache, on 1 and 4 threads. The same file is timed with a PyTorch canary_qwen (K/V cache) on
// the same cores in the same run; vs_torch says how many times faster this library is. Steps
// also report the bytes one token reads (weights, tied head, cache window) per second of step
// time, next to this machine's memcpy bandwidth (bytes read + written per second).
//   bench_canary_qwen [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "api/entries.h"
#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/run_steps.h"
#include "family_bench.h"
#include "greedy_steps.h"
#include "runtime/threads.h"

namespace {

using namespace transcribe::canary_qwen;
namespace audio_lm = transcribe::audio_lm;

constexpr int k_frames = 3001; // 30 s at a 10 ms hop
constexpr int k_steps = 32;

std::string model_path() {
    return family_bench::ensure_model(CANARY_QWEN_TOOL, std::string(CANARY_QWEN_BENCH_WORK) + "/canary-qwen-layer-f16.gguf",
                                      "--dims layer --matrix f16 --seed 5");
}

// The peer's best times per thread count, run once each.
const std::map<std::string, double>& torch_times(int threads, int n_prompt) {
    return family_bench::peer_once("canary_qwen_reference_time.py",
                                   family_bench::quote(model_path()) + " --prompt-len " + std::to_string(n_prompt) +
                                       " --steps " + std::to_string(k_steps),
                                   threads);
}

struct Loaded {
    family_bench::BenchSession b;
    CanaryQwenSession* s = nullptr;
    const CanaryQwenModel* m = nullptr;
    explicit Loaded(int threads) : b(model_path(), threads) {
        if (b.model == nullptr || b.session == nullptr) return;
        s = static_cast<CanaryQwenSession*>(b.session);
        m = static_cast<const CanaryQwenModel*>(b.model);
        if (audio_lm::ensure_sched(*s, m->plan) != TRANSCRIBE_STATUS_OK) s = nullptr;
    }
    bool ok() const { return s != nullptr; }
};

// Audio frames of the 30 s input: three stride-2 stages.
int audio_frames() { return (((k_frames + 1) / 2 + 1) / 2 + 1) / 2; }

void encoder(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    Loaded l(threads);
    if (!l.ok()) return state.SkipWithError("cannot write or load the model");
    const transcribe::SessionEntry entry(*l.s); // the session's threads, as a run has them
    const CanaryQwenHParams& hp = l.m->hparams;
    audio_lm::reset_compute_ctx(*l.s, 32);
    const CanaryQwenEncoderGraph g =
        build_encoder_graph(l.s->compute_ctx, l.m->weights, hp, k_frames, l.s->flash_enc, l.m->backend_name.c_str());
    if (!g.graph || !audio_lm::alloc_graph(*l.s, g.graph, k_family, 1)) return state.SkipWithError("encoder graph");
    const std::vector<float> mel = family_bench::gaussian(size_t(k_frames) * 128, 1, 0.5f);
    std::vector<float> mask_unused;
    transcribe::fastconformer::upload_encoder_inputs(g.enc, hp.encoder, mel.data(), l.s->relpos, l.s->inv_freq,
                                                     mask_unused);
    audio_lm::compute(*l.s, g.graph); // warm-up
    const family_bench::Spent best = family_bench::best_ms(state, [] {}, [&] { audio_lm::compute(*l.s, g.graph); });
    const std::vector<int32_t> prompt = chat_prompt(*l.m, audio_frames());
    family_bench::report_against_peer(state, "ms", best, threads, torch_times(threads, int(prompt.size())),
                                      "encoder_ms");
}

void prefill_and_steps(benchmark::State& state, bool steps) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    Loaded l(threads);
    if (!l.ok()) return state.SkipWithError("cannot write or load the model");
    const transcribe::SessionEntry entry(*l.s); // the session's threads, as a run has them
    CanaryQwenSession& s = *l.s;
    const CanaryQwenModel& m = *l.m;
    const CanaryQwenHParams& hp = m.hparams;
    const int A = audio_frames();
    const std::vector<int32_t> ids = chat_prompt(m, A);
    const int T = int(ids.size());
    const std::vector<float> audio = family_bench::gaussian(size_t(A) * size_t(hp.dec_hidden), 2, 0.5f);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    audio_lm::reset_compute_ctx(s, 32);
    const CanaryQwenPrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, T, A,
                                                          int(m.prompt_prefix.size()), int(m.prompt_suffix.size()),
                                                          s.flash_dec, true);
    if (!pg.graph || !audio_lm::alloc_graph(s, pg.graph, k_family, 2)) return state.SkipWithError("prefill graph");
    auto set_prefill = [&] {
        ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
    set_prefill();
    audio_lm::compute(s, pg.graph); // warm-up; fills the cache the steps read
    const std::map<std::string, double> torch = torch_times(threads, T);
    if (!steps) {
        const family_bench::Spent best =
            family_bench::best_ms(state, set_prefill, [&] { audio_lm::compute(s, pg.graph); });
        state.counters["T_prompt"] = T;
        family_bench::report_against_peer(state, "ms", best, threads, torch, "prefill_ms");
        return;
    }
    // The window a run of this prompt decodes with: T + the 256-token budget fits 1024 rows.
    const int width = window(int64_t(T) + k_generation_reserve, s.kv.n_ctx);
    audio_lm::reset_compute_ctx(s, 16);
    const CanaryQwenStepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, width, s.flash_dec);
    if (!g.graph || !audio_lm::alloc_graph(s, g.graph, k_family, 3)) return state.SkipWithError("step graph");
    transcribe::configure_sched_n_threads(s.sched, threads);
    const family_bench::Spent best = family_bench::best_ms_per_step(state, s.sched, g, T, width, k_steps, ids.back());
    // What one step reads: every decoder block, the final norm, the tied head and the K/V
    // rows of the window (keys and values of every layer).
    double weights = double(ggml_nbytes(m.weights.token_embd)) + double(ggml_nbytes(m.weights.output_norm));
    for (const audio_lm::DecBlock& b : m.weights.dec_blocks)
        for (ggml_tensor* t : {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down})
            weights += double(ggml_nbytes(t));
    const double row_bytes = double(ggml_nbytes(s.kv.k)) / double(s.kv.n_ctx) / double(hp.dec_n_layers);
    const double kv = 2.0 * double(hp.dec_n_layers) * double(width) * row_bytes;
    state.counters["T_prompt"] = T;
    state.counters["window"] = width;
    family_bench::report_against_peer(state, "ms_per_token", best, threads, torch, "step_ms");
    family_bench::report_traffic(state, weights + kv, best.wall_ms);
}

void prefill(benchmark::State& state) { prefill_and_steps(state, false); }
void step(benchmark::State& state) { prefill_and_steps(state, true); }

BENCHMARK(encoder)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(prefill)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(step)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("canary_qwen: widths and vocabulary of the 2.5b variant, 4 of 32 encoder blocks, 2 of 28 decoder "
                "blocks, F16 weights, F16 K/V cache\n");
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f)) std::printf("machine load average: %s", line);
        std::fclose(f);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
