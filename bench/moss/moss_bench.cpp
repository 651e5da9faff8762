// moss speed with random F16 weights of a chosen realistic shape (the model description gives no
// sizes): the encoder 1280 wide (20 heads, 5120 feed-forward, 8 of 32 blocks, 128 mel bands, 30 s
// windows), the adaptor merging 4 frames, and a decoder 1280 wide (16 query and 8 key/value heads
// of 128, 3072 feed-forward, 8 of 28 blocks) over qwen3_asr's 151936-token vocabulary (its
// decoder is the same shared stack). On 30 s of audio: encoder and adaptor, the prefill of the
// prompt with its timed audio span, and greedy steps against the cache, on 1 and 4 threads. The
// same file is timed with a PyTorch moss (K/V cache) on the same cores in the same run; vs_torch
// says how many times faster this library is. Steps also report the bytes one token reads
// (weights, tied head, cache window) per second of step time next to this machine's memcpy
// bandwidth.
//   bench_moss [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "api/entries.h"
#include "arch/moss/decoder.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "blocks/audio_lm/session_steps.h"
#include "family_bench.h"
#include "greedy_steps.h"
#include "runtime/threads.h"

namespace {

using namespace transcribe::moss;
namespace audio_lm = transcribe::audio_lm;

constexpr int k_seconds = 30;
constexpr int k_steps = 32;
constexpr int k_window = 1024; // the step window a run of this prompt decodes with

std::string model_path() {
    return family_bench::ensure_model(MOSS_TOOL, std::string(MOSS_BENCH_WORK) + "/moss-bench-f16.gguf",
                                      "--dims bench --f16 --seed 5");
}

// The peer's best times per thread count, run once each.
const std::map<std::string, double>& torch_times(int threads, int n_prompt) {
    return family_bench::peer_once("moss_reference_time.py",
                                   family_bench::quote(model_path()) + " --prompt-len " + std::to_string(n_prompt) +
                                       " --steps " + std::to_string(k_steps),
                                   threads);
}

// The step graph under the names the shared step timer reads.
struct StepView {
    ggml_tensor *id, *position, *kv_idx, *mask, *argmax;
    ggml_cgraph* graph;
};

struct Loaded {
    family_bench::BenchSession b;
    MossSession* s = nullptr;
    const MossModel* m = nullptr;
    explicit Loaded(int threads) : b(model_path(), threads) {
        if (b.model == nullptr || b.session == nullptr) return;
        s = static_cast<MossSession*>(b.session);
        m = static_cast<const MossModel*>(b.model);
        if (audio_lm::ensure_sched(*s, m->backend_plan) != TRANSCRIBE_STATUS_OK) s = nullptr;
    }
    bool ok() const { return s != nullptr; }
};

// Encoder and adaptor over `audio`; ms (negative on failure) and the audio token count.
double encode_ms(Loaded& l, const std::vector<float>& audio, int& n_audio) {
    int64_t front_end_us = 0, encoder_us = 0;
    if (encode_one(*l.s, *l.m, audio.data(), int(audio.size()), false, l.s->audio_embeds, n_audio, front_end_us,
                   encoder_us) != TRANSCRIBE_STATUS_OK)
        return -1;
    return double(encoder_us) / 1000.0;
}

void encoder(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    Loaded l(threads);
    if (!l.ok()) return state.SkipWithError("cannot write or load the model");
    const transcribe::SessionEntry entry(*l.s); // the session's threads, as a run has them
    const std::vector<float> audio = family_bench::noise(size_t(k_seconds) * 16000);
    int n_audio = 0;
    encode_ms(l, audio, n_audio); // warm-up
    family_bench::BestSpent best;
    for (auto _ : state) {
        // The library's own encoder time (the front end left out), and the process CPU time of
        // the whole call beside it.
        const family_bench::Stopwatch watch;
        const double ms = encode_ms(l, audio, n_audio);
        if (ms < 0) return state.SkipWithError("encode failed");
        const family_bench::Spent call = watch.spent();
        best.keep({ms, call.cpu_ms * ms / call.wall_ms});
    }
    std::vector<int> prompt, positions;
    build_prompt_tokens(l.m->hparams, n_audio, prompt, positions, nullptr);
    state.counters["audio_tokens"] = n_audio;
    family_bench::report_against_peer(state, "ms", best.best, threads, torch_times(threads, int(prompt.size())),
                                      "encoder_ms");
}

void prefill_and_steps(benchmark::State& state, bool steps) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    Loaded l(threads);
    if (!l.ok()) return state.SkipWithError("cannot write or load the model");
    const transcribe::SessionEntry entry(*l.s); // the session's threads, as a run has them
    MossSession& s = *l.s;
    const MossModel& m = *l.m;
    const MossHParams& hp = m.hparams;
    const int n_audio = audio_token_length(k_seconds * 16000, hp);
    std::vector<int> prompt, positions;
    build_prompt_tokens(hp, n_audio, prompt, positions, nullptr);
    const int T = int(prompt.size());
    const std::vector<float> audio = family_bench::gaussian(size_t(n_audio) * size_t(hp.dec_hidden), 2, 0.5f);
    std::vector<float> dense, keep;
    build_injection(hp.dec_hidden, T, audio, positions, dense, keep);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), T, T, 0);
    audio_lm::reset_compute_ctx(s, 16);
    const PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv_cache, T, s.decoder_use_flash, true);
    if (!pg.graph || !audio_lm::alloc_graph(s, pg.graph, "moss bench", 1)) return state.SkipWithError("prefill graph");
    auto set_prefill = [&] {
        ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
        ggml_backend_tensor_set(pg.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
    set_prefill();
    audio_lm::compute(s, pg.graph); // warm-up; fills the cache the steps read
    const std::map<std::string, double>& torch = torch_times(threads, T);
    state.counters["T_prompt"] = T;
    if (!steps) {
        const family_bench::Spent best =
            family_bench::best_ms(state, set_prefill, [&] { audio_lm::compute(s, pg.graph); });
        family_bench::report_against_peer(state, "ms", best, threads, torch, "prefill_ms");
        return;
    }
    const int width = std::min(k_window, s.kv_cache.n_ctx);
    audio_lm::reset_compute_ctx(s, 8);
    const StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv_cache, width, s.decoder_use_flash);
    if (!g.graph || !audio_lm::alloc_graph(s, g.graph, "moss bench", 2)) return state.SkipWithError("step graph");
    transcribe::configure_sched_n_threads(s.sched, threads);
    const StepView view{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    const family_bench::Spent best = family_bench::best_ms_per_step(state, s.sched, view, T, width, k_steps, prompt.back());
    // What one step reads: every decoder block, the tied head and the K/V rows of the window.
    double weights = double(ggml_nbytes(m.weights.token_embd)) + double(ggml_nbytes(m.weights.output_norm));
    for (const auto& b : m.weights.dec_blocks)
        for (ggml_tensor* t : {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down})
            weights += double(ggml_nbytes(t));
    const double row_bytes = double(ggml_nbytes(s.kv_cache.k)) / double(s.kv_cache.n_ctx) / double(hp.dec_n_layers);
    state.counters["window"] = width;
    family_bench::report_against_peer(state, "ms_per_token", best, threads, torch, "step_ms");
    family_bench::report_traffic(state, weights + 2.0 * double(hp.dec_n_layers) * double(width) * row_bytes,
                                 best.wall_ms);
}

void prefill(benchmark::State& state) { prefill_and_steps(state, false); }
void step(benchmark::State& state) { prefill_and_steps(state, true); }

BENCHMARK(encoder)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(prefill)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(step)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("moss: chosen shape (the model description gives no sizes): encoder 1280 wide, 8 of 32 blocks; "
                "decoder 1280 wide, 8 of 28 blocks, 151936-token vocabulary (qwen3_asr's); F16 weights, F16 K/V "
                "cache; machine load average %.2f\n",
                peer::load_average());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
