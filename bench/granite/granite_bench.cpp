// Granite speech speed with benchmark sizes (random F16 weights): the encoder of 16 blocks 1024
// wide with the windowed Q-Former on 30 s of audio, and the greedy decode step of a language model
// with 2048-wide blocks (32 query and 8 key/value heads, 8192 feed-forward, 8 blocks, 49152
// tokens) after a 30 s prompt; 1 and 4 threads, against PyTorch on the same weights, threads and
// cores (vs_torch_* above 1 means this library is faster). The decode step's weight traffic is
// printed beside the machine's copy bandwidth.
//   granite_bench [benchmark flags]
#include <chrono>
#include <cmath>
#include <cstdio>

#include "api/entries.h"
#include "arch/granite/granite_model.h"
#include "arch/granite/mel_input.h"
#include "encoder_bench.h"
#include "runtime/graph_session.h"

namespace {

namespace gs = transcribe::granite;

constexpr int k_seconds = 30;
constexpr int k_steps = 32;

std::string model_path() {
    return family_bench::ensure_model(GRANITE_TOOL, std::string(GRANITE_BENCH_WORK) + "/granite-bench.gguf",
                                      "--dims bench --f16 --seed 5");
}

struct Loaded {
    family_bench::BenchSession b;
    gs::GraniteSession& s;
    const gs::GraniteModel& m;
    Loaded(const std::string& path, int threads)
        : b(path, threads), s(*static_cast<gs::GraniteSession*>(b.session)),
          m(*static_cast<const gs::GraniteModel*>(b.model)) {}
};

// Encoder and projector over the stacked mel of `audio`; ms, or a negative value on failure.
double encode_ms(Loaded& l, const std::vector<float>& audio) {
    int frames = 0;
    std::vector<float> enc;
    if (transcribe::granite_conformer::compute_mel_encoder_input(*l.m.frontend, audio.data(), int(audio.size()),
                                                                 l.s.n_threads, "bench", l.s.mel,
                                                                 frames) != TRANSCRIBE_STATUS_OK ||
        gs::encode_utterance(l.s, l.m, frames, "bench", enc) != TRANSCRIBE_STATUS_OK ||
        gs::project_utterance(l.s, l.m, enc, frames, "bench") != TRANSCRIBE_STATUS_OK)
        return -1;
    return l.s.t_encoder_us / 1000.0;
}

void granite_encoder(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string path = model_path();
    Loaded l(path, threads);
    if (!l.b.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const transcribe::SessionEntry entry(l.s); // the session's threads, as a run has them
    const std::vector<float> audio = family_bench::noise(size_t(k_seconds) * 16000);
    encode_ms(l, audio);
    family_bench::BestSpent best;
    for (auto _ : state) {
        // The library's own encoder time (the front end left out), and the process CPU time of
        // the whole call beside it.
        const family_bench::Stopwatch watch;
        const double ms = encode_ms(l, audio);
        if (ms < 0) {
            state.SkipWithError("encode failed");
            return;
        }
        const family_bench::Spent call = watch.spent();
        best.keep({ms, call.cpu_ms * ms / call.wall_ms});
    }
    const auto& peer = family_bench::peer_figures("granite_reference_time.py", path, threads, k_seconds);
    state.counters["encoder_ms"] = best.ms();
    family_bench::report_cpu(state, threads, best.best);
    family_bench::report_peer_cpu(state, peer);
    state.counters["audio_tokens"] = l.s.n_audio_tokens;
    if (auto it = peer.find("encoder_ms"); it != peer.end() && it->second > 0) {
        state.counters["torch_encoder_ms"] = it->second;
        state.counters["vs_torch_enc"] = it->second / best.ms();
    }
}

// Greedy steps from position `start` against a 1024-row cache; the time of one step, negative on
// failure.
family_bench::Spent step_ms(Loaded& l, int start, int steps) {
    auto& s = l.s;
    const gs::GraniteHParams& hp = l.m.hparams;
    constexpr int n_kv = 1024;
    if (!s.kv.k || s.kv.n_ctx < n_kv) {
        s.kv.free();
        if (!transcribe::causal_lm::kv_init(s.kv, l.m.plan.primary, n_kv, hp.dec_head_dim, hp.dec_n_kv_heads,
                                            hp.dec_n_layers, 1))
            return {-1, 0};
    }
    if (transcribe::ensure_session_sched(s, l.m.plan.backends, 32768, "bench") != TRANSCRIBE_STATUS_OK ||
        !transcribe::reset_compute_ctx(s, 32u << 20))
        return {-1, 0};
    const gs::StepGraph g = gs::build_step_graph(s.compute_ctx, l.m.weights, hp, s.kv, n_kv, s.flash_dec);
    if (!g.graph || !transcribe::alloc_session_graph(s, g.graph, "bench")) return {-1, 0};
    std::vector<ggml_fp16_t> mask(size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
    int32_t id = 1000;
    const family_bench::Stopwatch watch;
    for (int i = 0; i < steps; ++i) {
        const int32_t pos = start + i;
        const int64_t row = pos;
        for (int k = 0; k <= pos; ++k) mask[size_t(k)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (!transcribe::compute_session_graph(s, g.graph)) return {-1, 0};
        ggml_backend_tensor_get(g.argmax, &id, 0, sizeof id);
    }
    const family_bench::Spent spent = watch.spent();
    return {spent.wall_ms / steps, spent.cpu_ms / steps};
}

// Weight bytes one step reads: every decoder block and the head.
double step_bytes(const gs::GraniteModel& m) {
    double bytes = double(ggml_nbytes(m.weights.output ? m.weights.output : m.weights.token_embd));
    for (const gs::DecBlock& d : m.weights.dec_blocks)
        for (const ggml_tensor* t : {d.q, d.k, d.v, d.o, d.gate_up, d.down}) bytes += double(ggml_nbytes(t));
    return bytes;
}

void granite_decode_step(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string path = model_path();
    Loaded l(path, threads);
    if (!l.b.model) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    const transcribe::SessionEntry entry(l.s); // the session's threads, as a run has them
    constexpr int start = 330; // about the prompt of 30 s: 300 audio tokens and the chat pieces
    step_ms(l, start, 4);
    family_bench::BestSpent best;
    for (auto _ : state) {
        const family_bench::Spent ms = step_ms(l, start, k_steps);
        if (ms.wall_ms < 0) {
            state.SkipWithError("decode failed");
            return;
        }
        best.keep(ms);
    }
    const auto& peer = family_bench::peer_figures("granite_reference_time.py", path, threads, k_seconds);
    state.counters["ms_per_token"] = best.ms();
    family_bench::report_cpu(state, threads, best.best);
    family_bench::report_peer_cpu(state, peer);
    state.counters["dec_GBps"] = step_bytes(l.m) / (best.ms() / 1000.0) / 1e9;
    state.counters["copy_GBps"] = family_bench::copy_bandwidth();
    if (auto it = peer.find("step_ms"); it != peer.end() && it->second > 0) {
        state.counters["torch_ms_per_token"] = it->second;
        state.counters["vs_torch_dec_per_token"] = it->second / best.ms();
    }
}

BENCHMARK(granite_encoder)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(granite_decode_step)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return family_bench::run_encoder_benchmarks("granite_bench", argc, argv); }
