// qwen3_asr speed with the smallest released model's dimensions (random F16 weights): the audio
// encoder on 30 s, the prompt prefill, and the time per generated token, on 1 and 4 threads.
// The same file is timed with a PyTorch reference (K/V cache) in the same run; vs_torch_* say
// how many times faster this library is. Decoding also reports the weight bytes read per token
// divided by the time per token, next to this machine's measured copy bandwidth.
//   qwen3_asr_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/entries.h"
#include "blocks/audio_lm/session_steps.h"
#include "arch/qwen3_asr/decoder.h"
#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run_steps.h"
#include "family_bench.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using namespace transcribe::qwen3_asr;

// Decode steps timed after the prefill; the per-token time is the loop's total divided by this
// count, and the same count goes to the reference script so both sides average over equally many
// tokens.
constexpr int k_steps = 32;

// Wraps an argument in single quotes so that paths with spaces survive the shell command lines
// passed to std::system and popen.
std::string quote(const std::string& s) { return "'" + s + "'"; }
// Every file this benchmark makes (the model, the variants list, the prompt, the mel) lives under
// the build-configured work directory.
std::string work(const std::string& name) { return std::string(QWEN3_BENCH_WORK) + "/" + name; }

// Returns the model path, generating the file with the Python tool only when it is absent; returns
// an empty string if generation fails, which the benchmark turns into a skip.
std::string model_path() {
    const std::string path = work("qwen3-asr-small-f16.gguf");
    if (!fs::exists(path)) {
        const std::string variants = work("variants.json");
        // One variant: small dimensions, F16 weights, seed 5, the token embedding forced to F16.
        // An existing file is reused as is, so changing these settings has no effect until the old
        // file is deleted.
        std::ofstream(variants) << "[{\"out\": \"" << path
                            << "\", \"dims\": \"small\", \"f16\": true, \"seed\": 5, "
                               "\"tensor_type\": {\"dec.token_embd.weight\": \"f16\"}}]";
        const std::string cmd = std::string(ORVIK_REFERENCE_PYTHON) + " " + quote(QWEN3_TOOL) + " --variants " + quote(variants);
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return path;
}

// Copy bandwidth (read + write bytes per second) over buffers far larger than the caches.
double copy_bandwidth_gbs() {
    // Kept across calls, so both thread-count rows share one measurement and the large buffers are
    // allocated once per process.
    static double gbs = 0.0;
    if (gbs > 0.0) return gbs;
    // 512 MiB per buffer, two buffers, so about 1 GiB is touched while measuring.
    const size_t n = size_t(512) << 20;
    std::vector<char> a(n, 1), b(n, 2);
    double best = 1e30;
    // Best of five copies: the minimum time is the least disturbed by other load.
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), n);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Writes one byte of the source from the destination between passes, so no copy repeats a
        // copy of unchanged data whose result goes unused.
        a[size_t(i)] = b[n - 1 - size_t(i)];
    }
    // Counts the read and the write: 536,870,912 bytes copied in 0.05 s give 2 × 536870912 / 0.05
    // / 1e9 ≈ 21.5 GB/s.
    gbs = 2.0 * double(n) / best / 1e9;
    return gbs;
}

// Milliseconds per phase. The reference fills all four fields from its output; for this library
// only the first three are set, from the best iteration.
struct Times {
    double encoder_ms = 0, prefill_ms = 0, token_ms = 0, cpu_per_wall = 0;
};

// The phases of one pass, each with the process CPU time it took.
struct Phases {
    // Each Spent holds wall_ms and cpu_ms; token holds per-step averages, not the loop total.
    family_bench::Spent encoder, prefill, token;
};

// Owns the public model and session handles, freeing the session before the model. It also carries
// the prompt and its lengths from the last time_phases pass, which torch_times hands to the
// reference.
struct Fixture {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    std::vector<int32_t> prompt;
    int T_enc = 0, prefix_len = 0;
    ~Fixture() {
        if (session) transcribe_session_free(session);
        if (model) transcribe_model_free(model);
    }
};

// One pass of the run's own phases: encoder (convolution front and Transformer), prefill, steps.
bool time_phases(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<float>& audio, Phases& t,
                 Fixture& fx) {
    const QwenAsrHParams& hp = m.hparams;
    int frames = 0;
    // Features are computed before any stopwatch starts, so the mel front end is outside the
    // encoder time; s.mel is kept and later written to a file for the reference.
    if (compute_features(s, m, audio.data(), int(audio.size()), s.mel, frames) != TRANSCRIBE_STATUS_OK) return false;
    const EncoderTiming timing = compute_encoder_timing(frames, hp);
    // These helpers return nonzero on failure, which aborts the pass.
    if (transcribe::audio_lm::reset_compute_ctx(s, 16) || transcribe::audio_lm::ensure_sched(s, m.backend_plan))
        return false;
    // A Stopwatch measures from its construction, so a new one is made at the start of each phase.
    auto watch = std::make_unique<family_bench::Stopwatch>();
    std::vector<float> packed, conv;
    pack_mel_chunks(s.mel.data(), hp.enc_num_mel_bins, frames, timing, packed);
    // The convolution front runs on the packed chunks outside the graph; its output becomes the
    // graph's input, and both count toward the encoder time.
    if (run_subsample(s, m, packed.data(), timing.n_chunks, conv) != TRANSCRIBE_STATUS_OK) return false;
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, timing, s.encoder_use_flash);
    if (!g.graph || !transcribe::audio_lm::alloc_graph(s, g.graph, "bench", __LINE__)) return false;
    // Byte counts are elements × 4 for float and int32 data, × 2 for the F16 masks and × 8 for the
    // int64 row index.
    ggml_backend_tensor_set(g.subsample_in, conv.data(), 0, conv.size() * 4);
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, timing.per_chunk_aftercnn, 10000.0);
    ggml_backend_tensor_set(g.pos_emb, pe.data(), 0, pe.size() * 4);
    if (transcribe::audio_lm::compute(s, g.graph) != GGML_STATUS_SUCCESS) return false;
    // The encoder time is taken before the output is read back, so the copy into enc_out is not
    // counted.
    t.encoder = watch->spent();
    s.enc_out.resize(size_t(hp.enc_output_dim) * size_t(timing.audio_tokens));
    ggml_backend_tensor_get(g.out, s.enc_out.data(), 0, s.enc_out.size() * 4);

    std::vector<int64_t> pos;
    // The prefill splits the prompt into prefix_len tokens, T_enc audio tokens and the rest: with
    // Z 60, prefix 9 and T_enc 40, the remaining count passed below is 11.
    build_prompt_tokens(hp, m.chat_tokens, timing.audio_tokens, {}, nullptr, fx.prompt, pos);
    fx.T_enc = timing.audio_tokens;
    fx.prefix_len = int(pos.front());
    const int Z = int(fx.prompt.size());
    transcribe::causal_lm::KvCache& kv = s.kv_cache;
    // Clearing the cache gives every iteration's prefill the same starting state.
    ggml_backend_buffer_clear(kv.buf, 0);
    watch = std::make_unique<family_bench::Stopwatch>();
    PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.weights, hp, kv, Z, fx.T_enc, fx.prefix_len,
                                          Z - fx.prefix_len - fx.T_enc, s.decoder_use_flash, true);
    if (!pg.graph || !transcribe::audio_lm::alloc_graph(s, pg.graph, "bench", __LINE__)) return false;
    ggml_backend_tensor_set(pg.input_ids, fx.prompt.data(), 0, fx.prompt.size() * 4);
    ggml_backend_tensor_set(pg.enc_out, s.enc_out.data(), 0, s.enc_out.size() * 4);
    std::vector<int32_t> positions(static_cast<size_t>(Z));
    // Prefill positions are plain indices 0 to Z−1.
    for (int i = 0; i < Z; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * 4);
    // Z × Z half-precision causal mask, hence 2 bytes per element.
    const std::vector<ggml_fp16_t> mask = causal_mask(Z);
    ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * 2);
    if (transcribe::audio_lm::compute(s, pg.graph) != GGML_STATUS_SUCCESS) return false;
    t.prefill = watch->spent();

    // The step graph gets its own fresh compute context; the KV cache already holds the Z prompt
    // rows written by the prefill.
    if (transcribe::audio_lm::reset_compute_ctx(s, 8)) return false;
    // The step graph attends over a fixed 1024-slot window, which requires Z + k_steps ≤ 1024 for
    // the mask writes below.
    const int n_kv = 1024;
    StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, kv, n_kv, s.decoder_use_flash);
    if (!sg.graph || !transcribe::audio_lm::alloc_graph(s, sg.graph, "bench", __LINE__)) return false;
    // Every slot starts masked; the first Z are opened for the prompt, and each step opens its own
    // slot k before computing, so step k sees rows 0 to k.
    std::vector<ggml_fp16_t> smask(size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(smask.begin(), Z, ggml_fp32_to_fp16(0.0f));
    // The first input token is fixed at 100; after that each step feeds back its own argmax, as
    // greedy decoding does.
    int32_t tok = 100;
    watch = std::make_unique<family_bench::Stopwatch>();
    for (int k = Z; k < Z + k_steps; ++k) {
        // The step writes its K and V at cache row k, the same index as its position.
        const int64_t row = k;
        smask[size_t(k)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(sg.input_id, &tok, 0, 4);
        ggml_backend_tensor_set(sg.position, &k, 0, 4);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, 8);
        ggml_backend_tensor_set(sg.mask, smask.data(), 0, smask.size() * 2);
        if (transcribe::audio_lm::compute(s, sg.graph) != GGML_STATUS_SUCCESS) return false;
        ggml_backend_tensor_get(sg.argmax, &tok, 0, 4);
    }
    const family_bench::Spent steps = watch->spent();
    // Per-token averages: 32 steps taking 640 ms of wall time give 20 ms per token.
    t.token = {steps.wall_ms / k_steps, steps.cpu_ms / k_steps};
    return true;
}

// Runs the reference script once per thread count and caches its times and configuration text for
// later calls with the same count.
Times torch_times(const std::string& model, const std::string& mel, int frames, const Fixture& fx, int threads,
                  std::string& config) {
    static std::map<int, std::pair<Times, std::string>> cache;
    if (auto it = cache.find(threads); it != cache.end()) {
        config = it->second.second;
        return it->second.first;
    }
    const std::string prompt = work("prompt.txt");
    {
        std::ofstream out(prompt);
        for (int32_t id : fx.prompt) out << id << ' ';
    }
    // The peer at its best: big tensors stay in the heap, BLAS on the same thread count.
    const std::string cmd = "MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=100000000000 MALLOC_TOP_PAD_=1073741824 " +
                            std::string(ORVIK_REFERENCE_PYTHON) + " " +
                            quote(std::string(ORVIK_BENCH_DIR) + "/qwen3_asr_reference_time.py") + " " +
                            quote(model) + " --mel " + quote(mel) + " --frames " + std::to_string(frames) +
                            " --prompt " + quote(prompt) + " --prefix-len " + std::to_string(fx.prefix_len) +
                            " --steps " + std::to_string(k_steps) + " --threads " + std::to_string(threads);
    Times t;
    // Without the peer the zero times return uncached; zero times keep the vs_torch counters from
    // being set.
    if (!family_bench::peer_wanted()) return t;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            // Lines in either timing format are consumed; any other line the script prints is
            // appended to config and printed after the row.
            if (std::sscanf(line, "encoder_ms %lf prefill_ms %lf token_ms %lf", &t.encoder_ms, &t.prefill_ms,
                            &t.token_ms) == 3 ||
                std::sscanf(line, "cpu_per_wall %lf", &t.cpu_per_wall) == 1)
                continue;
            config += line;
        }
        pclose(p);
    }
    cache[threads] = {t, config};
    return t;
}

void qwen3_asr_small(benchmark::State& state) {
    // The thread count, 1 or 4, from the registration's Arg values.
    const int threads = int(state.range(0));
    const std::string path = model_path();
    Fixture fx;
    if (path.empty() || transcribe_model_load_file(path.c_str(), nullptr, &fx.model) != TRANSCRIBE_STATUS_OK) {
        state.SkipWithError("cannot write or load the model");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session_init(fx.model, &sp, &fx.session);
    // The public handles are used as the qwen3_asr model and session types so that time_phases can
    // drive and time each phase itself instead of going through transcribe_run.
    auto& s = *static_cast<QwenAsrSession*>(fx.session);
    const auto& m = *static_cast<const QwenAsrModel*>(fx.model);
    const transcribe::SessionEntry entry(s); // the session's threads, as a run has them
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.1f);
    // 480,000 samples make the 30 s of audio at 16 kHz; the fixed seed gives every row the same
    // noise.
    std::vector<float> audio(480000);
    for (float& x : audio) x = n(rng);
    // Each phase keeps its best of the iterations separately, so the three best times may come
    // from different passes.
    family_bench::BestSpent encoder, prefill, token;
    for (auto _ : state) {
        Phases t;
        if (!time_phases(s, m, audio, t, fx)) {
            state.SkipWithError("run failed");
            return;
        }
        encoder.keep(t.encoder);
        prefill.keep(t.prefill);
        token.keep(t.token);
    }
    const Times best{encoder.ms(), prefill.ms(), token.ms()};
    const std::string mel = work("mel.f32");
    std::ofstream(mel, std::ios::binary).write(reinterpret_cast<const char*>(s.mel.data()),
                                               std::streamsize(s.mel.size() * 4));
    std::string config;
    const Times torch = torch_times(path, mel, int(s.mel.size() / size_t(m.hparams.enc_num_mel_bins)), fx, threads,
                                    config);
    const QwenAsrHParams& hp = m.hparams;
    // Weights one step reads: every decoder block and the head (F16).
    double bytes = 2.0 * double(hp.dec_hidden) * double(hp.dec_vocab_size);
    for (const auto& b : m.weights.dec_blocks)
        for (ggml_tensor* w : {b.q, b.k, b.v, b.o, b.gate_up, b.down}) bytes += double(ggml_nbytes(w));
    state.counters["encoder_ms"] = best.encoder_ms;
    family_bench::report_cpu(state, threads, encoder.best, "enc_");
    state.counters["prefill_ms"] = best.prefill_ms;
    family_bench::report_cpu(state, threads, prefill.best, "prefill_");
    state.counters["token_ms"] = best.token_ms;
    family_bench::report_cpu(state, threads, token.best, "token_");
    state.counters["torch_cpu_per_wall"] = torch.cpu_per_wall;
    state.counters["T_prompt"] = double(fx.prompt.size());
    state.counters["torch_encoder_ms"] = torch.encoder_ms;
    state.counters["torch_prefill_ms"] = torch.prefill_ms;
    state.counters["torch_token_ms"] = torch.token_ms;
    if (torch.encoder_ms > 0) state.counters["vs_torch_enc"] = torch.encoder_ms / best.encoder_ms;
    if (torch.prefill_ms > 0) state.counters["vs_torch_prefill"] = torch.prefill_ms / best.prefill_ms;
    if (torch.token_ms > 0) state.counters["vs_torch_token"] = torch.token_ms / best.token_ms;
    // Bytes read per token over the time per token: 1.2e9 bytes in 60 ms give 20 GB/s, to compare
    // with copy_GBps.
    state.counters["token_GBps"] = bytes / (best.token_ms / 1000.0) / 1e9;
    state.counters["copy_GBps"] = copy_bandwidth_gbs();
    if (!config.empty()) std::printf("torch peer (%d threads): %s", threads, config.c_str());
}

// Two iterations per thread count; each counter is the best of the two.
BENCHMARK(qwen3_asr_small)->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Null callbacks silence the library's log so that it does not mix with the benchmark's table.
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    std::printf("qwen3_asr: smallest released model's dimensions, F16 weights, 30 s of noise; unpinned; each "
                "iteration's phases, best of the iterations; machine load average %.2f\n",
                peer::load_average());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
