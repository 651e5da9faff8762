// Voxtral speed with the real widths and vocabulary (4 of 32 encoder layers, 2 of 30 decoder
// layers, F16 random weights): the encoder and projector on one 30-second chunk, the prefill of
// a 380-token transcription prompt, and one greedy step against the cache, on 1 and 4 threads.
// The same file is timed with a PyTorch voxtral (K/V cache) in the same run; vs_torch_* say
// how many times faster this library is. Steps also report the weight bytes they read per
// second next to the machine's memcpy bandwidth.
//   bench_voxtral [benchmark flags]
#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral/graphs.h"
#include "arch/voxtral/run_support.h"
#include "runtime/threads.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using namespace transcribe::voxtral;

constexpr int k_prompt = 380, k_audio = 375, k_steps = 64;

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string model_path() {
    const std::string path = std::string(VOXTRAL_BENCH_WORK) + "/voxtral-layer-f16.gguf";
    if (!fs::exists(path)) {
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(VOXTRAL_TOOL) + " --out " +
                                quote(path) + " --dims layer --f16 --seed 5";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

void pin(int threads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < threads; ++i) CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct TorchTimes {
    double encoder_ms = 0, prefill_ms = 0, step_ms = 0;
};

TorchTimes torch_times(const std::string& model, int threads) {
    static std::map<int, TorchTimes> cache;
    if (auto it = cache.find(threads); it != cache.end()) return it->second;
    TorchTimes t;
    std::string cpus = "0";
    for (int i = 1; i < threads; ++i) cpus += "," + std::to_string(i);
    const std::string cmd = "MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=100000000000 MALLOC_TOP_PAD_=1000000000 "
                            "OPENBLAS_NUM_THREADS=" + std::to_string(threads) + " taskset -c " + cpus + " " +
                            ORVIK_REFERENCE_PYTHON + " " + quote(std::string(ORVIK_BENCH_DIR) +
                            "/voxtral_reference_time.py") + " " + quote(model) + " --threads " +
                            std::to_string(threads) + " --steps " + std::to_string(k_steps);
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "encoder_ms %lf prefill_ms %lf step_ms %lf", &t.encoder_ms, &t.prefill_ms, &t.step_ms) != 3)
            t = {};
        pclose(p);
    }
    cache[threads] = t;
    return t;
}

// Bytes of memcpy per second over a buffer far larger than the caches.
double copy_bandwidth() {
    static double bw = [] {
        const size_t n = size_t(512) << 20;
        std::vector<char> a(n, 1), b(n, 2);
        double best = 1e30;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(b.data(), a.data(), n);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        benchmark::DoNotOptimize(b.data());
        return double(n) / best;
    }();
    return bw;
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

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

void encoder(benchmark::State& state) {
    const int threads = int(state.range(0));
    pin(threads);
    Loaded l;
    if (!l.open(threads)) return state.SkipWithError("cannot write or load the model");
    const VoxtralHParams& hp = l.m->hparams;
    const int frames = 2 * hp.enc_max_source_positions;
    fresh_compute_ctx(*l.s, 64 * k_mib);
    VoxtralEncoderGraph g = build_encoder_graph(l.s->compute_ctx, l.m->weights, hp, frames, l.s->flash_enc);
    if (!g.graph || !alloc_graph(*l.s, g.graph, 1)) return state.SkipWithError("encoder graph");
    const std::vector<float> mel = random_floats(size_t(frames) * size_t(hp.enc_num_mel_bins), 1);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    compute_graph(*l.s, g.graph); // warm-up
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        compute_graph(*l.s, g.graph);
        best = std::min(best, ms_since(t0));
    }
    const TorchTimes torch = torch_times(model_path(), threads);
    state.counters["ms"] = best;
    state.counters["torch_ms"] = torch.encoder_ms;
    if (torch.encoder_ms > 0) state.counters["vs_torch"] = torch.encoder_ms / best;
}

void prefill_and_steps(benchmark::State& state, bool steps) {
    const int threads = int(state.range(0));
    pin(threads);
    Loaded l;
    if (!l.open(threads)) return state.SkipWithError("cannot write or load the model");
    const VoxtralHParams& hp = l.m->hparams;
    VoxtralSession& s = *l.s;
    std::mt19937 rng(3);
    std::vector<int32_t> ids(k_prompt);
    for (int32_t& id : ids) id = int32_t(rng() % uint32_t(hp.dec_vocab_size));
    const std::vector<float> audio = random_floats(size_t(k_audio) * size_t(hp.dec_hidden), 2);
    std::vector<int32_t> pos(k_prompt);
    for (int i = 0; i < k_prompt; ++i) pos[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(size_t(k_prompt) * k_prompt);
    transcribe::causal_lm::fill_prefill_chunk_mask(mask.data(), k_prompt, k_prompt, 0);
    fresh_compute_ctx(s, 64 * k_mib);
    VoxtralPrefillGraph pg =
        build_prefill_graph(s.compute_ctx, l.m->weights, hp, s.kv, k_prompt, k_audio, 3, 2, s.flash_dec, true);
    if (!pg.graph || !alloc_graph(s, pg.graph, 2)) return state.SkipWithError("prefill graph");
    auto set_prefill = [&] {
        ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
    set_prefill();
    compute_graph(s, pg.graph); // warm-up; fills the cache for the steps
    const TorchTimes torch = torch_times(model_path(), threads);
    if (!steps) {
        double best = 1e30;
        for (auto _ : state) {
            set_prefill();
            const auto t0 = std::chrono::steady_clock::now();
            compute_graph(s, pg.graph);
            best = std::min(best, ms_since(t0));
        }
        state.counters["ms"] = best;
        state.counters["torch_ms"] = torch.prefill_ms;
        if (torch.prefill_ms > 0) state.counters["vs_torch"] = torch.prefill_ms / best;
        return;
    }
    const int width = 1024;
    fresh_compute_ctx(s, 16 * k_mib);
    VoxtralStepGraph g = build_step_graph(s.compute_ctx, l.m->weights, hp, s.kv, width, s.flash_dec);
    if (!g.graph || !alloc_graph(s, g.graph, 3)) return state.SkipWithError("step graph");
    transcribe::configure_sched_n_threads(s.sched, threads);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> m(width, ggml_fp32_to_fp16(-INFINITY));
    std::fill(m.begin(), m.begin() + k_prompt, open);
    double best = 1e30;
    for (auto _ : state) {
        int32_t token = 1;
        const auto t0 = std::chrono::steady_clock::now();
        for (int k = 0; k < k_steps; ++k) {
            const int32_t p = k_prompt + k;
            const int64_t row = p;
            m[size_t(p)] = open;
            ggml_backend_tensor_set(g.id, &token, 0, sizeof token);
            ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(g.mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
            ggml_backend_sched_graph_compute(s.sched, g.graph);
            ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
        }
        best = std::min(best, ms_since(t0) / k_steps);
        std::fill(m.begin() + k_prompt, m.end(), ggml_fp32_to_fp16(-INFINITY));
    }
    // Weights one step reads: every decoder block, the final norm and the vocabulary head.
    double bytes = double(ggml_nbytes(l.m->weights.output)) + double(ggml_nbytes(l.m->weights.output_norm));
    for (const VoxtralDecBlock& b : l.m->weights.dec_blocks)
        for (ggml_tensor* t : {b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.gate, b.up, b.down})
            bytes += double(ggml_nbytes(t));
    state.counters["ms_per_token"] = best;
    state.counters["torch_ms_per_token"] = torch.step_ms;
    if (torch.step_ms > 0) state.counters["vs_torch"] = torch.step_ms / best;
    state.counters["weights_GBps"] = bytes / (best * 1e-3) / 1e9;
    state.counters["memcpy_GBps"] = copy_bandwidth() / 1e9;
}

void prefill(benchmark::State& state) { prefill_and_steps(state, false); }
void step(benchmark::State& state) { prefill_and_steps(state, true); }

BENCHMARK(encoder)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(prefill)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(step)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    std::printf("voxtral: real widths and vocabulary, 4 of 32 encoder layers, 2 of 30 decoder layers, F16 weights\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
