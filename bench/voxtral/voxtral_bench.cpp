// Voxtral speed with the real widths and vocabulary (4 of 32 encoder layers, 2 of 30 decoder
// layers, F16 random weights): the encoder and projector on one 30-second chunk, the prefill of
// a 380-token transcription prompt, and one greedy step against the cache, on 1 and 4 threads.
// The same file is timed with a PyTorch voxtral (K/V cache) in the same run; vs_torch_* say
// how many times faster this library is. Steps also report the bytes one token reads (weights,
// the output head and the cache window) per second of step time, next to the machine's memcpy
// bandwidth (bytes read + written per second).
//   bench_voxtral [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral/graphs.h"
#include "api/entries.h"
#include "arch/voxtral/run_support.h"
#include "family_bench.h"
#include "greedy_steps.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace {

using namespace transcribe::voxtral;

constexpr int k_prompt = 380, k_audio = 375, k_steps = 64;

std::string model_path() {
    return family_bench::ensure_model(VOXTRAL_TOOL, std::string(VOXTRAL_BENCH_WORK) + "/voxtral-layer-f16.gguf",
                                      "--dims layer --f16 --seed 5");
}

// The peer's best times per thread count, run once each.
const std::map<std::string, double>& torch_times(int threads) {
    return family_bench::peer_once("voxtral_reference_time.py",
                                   family_bench::quote(model_path()) + " --steps " + std::to_string(k_steps), threads);
}

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    VoxtralSession* s = nullptr;
    const VoxtralModel* m = nullptr;
    ~Loaded() {
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    bool open(int threads) {
        const std::string path = model_path();
        if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK)
            return false;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_STATUS_OK) return false;
        s = static_cast<VoxtralSession*>(session);
        m = static_cast<const VoxtralModel*>(model);
        return ensure_sched(*s, *m);
    }
};

void encoder(benchmark::State& state) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    Loaded l;
    if (!l.open(threads)) return state.SkipWithError("cannot write or load the model");
    const transcribe::SessionEntry entry(*l.s); // the session's threads, as a run has them
    const VoxtralHParams& hp = l.m->hparams;
    const int frames = 2 * hp.enc_max_source_positions;
    fresh_compute_ctx(*l.s, 64 * k_mib);
    VoxtralEncoderGraph g = build_encoder_graph(l.s->compute_ctx, l.m->weights, hp, frames, l.s->encoder_use_flash);
    if (!g.graph || !alloc_graph(*l.s, g.graph, 1)) return state.SkipWithError("encoder graph");
    const std::vector<float> mel = family_bench::gaussian(size_t(frames) * size_t(hp.enc_num_mel_bins), 1, 0.5f);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    compute_graph(*l.s, g.graph); // warm-up
    const family_bench::Spent best = family_bench::best_ms(state, [] {}, [&] { compute_graph(*l.s, g.graph); });
    family_bench::report_against_peer(state, "ms", best, threads, torch_times(threads), "encoder_ms");
}

void prefill_and_steps(benchmark::State& state, bool steps) {
    const int threads = int(state.range(0));
    family_bench::pin_to_cores(threads);
    Loaded l;
    if (!l.open(threads)) return state.SkipWithError("cannot write or load the model");
    const transcribe::SessionEntry entry(*l.s); // the session's threads, as a run has them
    const VoxtralHParams& hp = l.m->hparams;
    VoxtralSession& s = *l.s;
    std::mt19937 rng(3);
    std::vector<int32_t> ids(k_prompt);
    for (int32_t& id : ids) id = int32_t(rng() % uint32_t(hp.dec_vocab_size));
    const std::vector<float> audio = family_bench::gaussian(size_t(k_audio) * size_t(hp.dec_hidden), 2, 0.5f);
    std::vector<int32_t> pos(k_prompt);
    for (int i = 0; i < k_prompt; ++i) pos[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(size_t(k_prompt) * k_prompt);
    transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), k_prompt, k_prompt, 0);
    fresh_compute_ctx(s, 64 * k_mib);
    VoxtralPrefillGraph pg =
        build_prefill_graph(s.compute_ctx, l.m->weights, hp, s.kv_cache, k_prompt, k_audio, 3, 2, s.decoder_use_flash, true);
    if (!pg.graph || !alloc_graph(s, pg.graph, 2)) return state.SkipWithError("prefill graph");
    auto set_prefill = [&] {
        ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
    set_prefill();
    compute_graph(s, pg.graph); // warm-up; fills the cache for the steps
    const std::map<std::string, double> torch = torch_times(threads);
    if (!steps) {
        const family_bench::Spent best = family_bench::best_ms(state, set_prefill, [&] { compute_graph(s, pg.graph); });
        family_bench::report_against_peer(state, "ms", best, threads, torch, "prefill_ms");
        return;
    }
    const int width = 1024;
    fresh_compute_ctx(s, 16 * k_mib);
    VoxtralStepGraph g = build_step_graph(s.compute_ctx, l.m->weights, hp, s.kv_cache, width, s.decoder_use_flash);
    if (!g.graph || !alloc_graph(s, g.graph, 3)) return state.SkipWithError("step graph");
    transcribe::configure_sched_n_threads(s.sched, threads);
    const family_bench::Spent best = family_bench::best_ms_per_step(state, s.sched, g, k_prompt, width, k_steps, 1);
    // What one step reads: every decoder block, the final norm, the vocabulary head and the
    // K/V rows of the window (keys and values of every layer).
    double bytes = double(ggml_nbytes(l.m->weights.output)) + double(ggml_nbytes(l.m->weights.output_norm));
    for (const VoxtralDecBlock& b : l.m->weights.dec_blocks)
        for (ggml_tensor* t : {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.gate, b.up, b.down})
            bytes += double(ggml_nbytes(t));
    bytes += 2.0 * double(ggml_nbytes(s.kv_cache.k)) / double(s.kv_cache.n_ctx) * double(width);
    family_bench::report_against_peer(state, "ms_per_token", best, threads, torch, "step_ms");
    family_bench::report_traffic(state, bytes, best.wall_ms);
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
    std::printf("voxtral: real widths and vocabulary, 4 of 32 encoder layers, 2 of 30 decoder layers, F16 weights; "
                "one warm-up, then best of the iterations; machine load average %.2f\n",
                peer::load_average());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
