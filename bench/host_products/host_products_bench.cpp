// The products the heads compute on the host, on the library's own kernels and the session's
// threads, side by side with what they are measured against in the same run:
//  - rnnt_step: gigaam's RNN-T decoder at the released v3 head sizes (predictor and joint of 320,
//    1,025 classes; make_tiny_gigaam.py --dims v3_head) over random encoder frames, on 1 and 4
//    threads, per step (one predictor update and the joint evaluation after it), against a PyTorch
//    decoder on the same weights, frames and cores (rnnt_decoder_time.py) that must emit the same
//    tokens; the 1-thread row also reads the bytes a step reads, warm, on its one core. Random
//    weights emit the most symbols a frame allows on nearly every frame, so each frame's scan for
//    its first token evaluates rows the loop then drops: joint_rows_per_step counts them.
//  - ctc_head: parakeet's CTC head (1,024 wide, 1,025 classes, 375 frames: 30 s at 80 ms) and
//    gigaam's (768 wide, 1,025 classes, 750 frames: 30 s at 40 ms) as host_product on 1 and 4
//    threads, against OpenBLAS's serial build making the library's former calls on the same shapes
//    (one sgemm for parakeet, one sgemv per frame for gigaam), when it is installed.
// After the rows, one line per goal says whether this run met it.
//   bench_host_products [benchmark flags]     HOST_PRODUCTS_FRAMES: encoder frames (default 750)
#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#if HOST_PRODUCTS_OPENBLAS
#include <cblas.h>
extern "C" int openblas_get_parallel(void);
extern "C" char* openblas_get_config(void);
#endif

#include "api/entries.h"
#include "arch/gigaam/gigaam_model.h"
#include "blocks/host_matrix.h"
#include "family_bench.h"
#include "greedy_steps.h"
#include "peer.h"
#include "transcribe.h"

namespace {

namespace gigaam = transcribe::gigaam;
namespace blocks = transcribe::blocks;

int frames_wanted() {
    const char* v = std::getenv("HOST_PRODUCTS_FRAMES");
    return v && std::atoi(v) > 0 ? std::atoi(v) : 750;
}

std::string work(const std::string& name) { return std::string(HOST_PRODUCTS_WORK) + "/" + name; }

std::string rnnt_model() {
    return family_bench::ensure_model(GIGAAM_TOOL, work("gigaam-v3-head-rnnt.gguf"),
                                      "--dims v3_head --head rnnt --seed 3");
}

// What the goals are judged on, filled by the rows that ran.
struct Figures {
    std::map<int, double> step_us, torch_step_us;
    double read_us = 0;
    std::map<std::pair<std::string, int>, double> ctc_ms, openblas_ms;
};
Figures g_figures;

// ---- gigaam's RNN-T decoder step ----

// Counts the predictor's updates (one note of its gates each) and the largest team that made one.
// Also the rows of frames the joint evaluated: a scan for the next token evaluates up to 32 frames
// at once and uses the rows up to the first that is not the blank.
struct StepCount {
    int64_t steps = 0, joint_rows = 0;
    int members = 0;
};

void count_steps(const char* what, const float*, int64_t rows, int64_t, size_t, int threads, void* user) {
    auto* count = static_cast<StepCount*>(user);
    if (std::strcmp(what, "joint.out") == 0) count->joint_rows += rows;
    if (std::strcmp(what, "predictor.gates") != 0) return;
    ++count->steps;
    count->members = std::max(count->members, threads);
}

std::vector<int32_t> read_tokens(const std::string& path) {
    std::vector<int32_t> tokens;
    std::ifstream in(path, std::ios::binary);
    int32_t t = 0;
    while (in.read(reinterpret_cast<char*>(&t), sizeof t)) tokens.push_back(t);
    return tokens;
}

// Where two token lists part, or -1 when they are equal.
long first_difference(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end() ? -1 : long(m.first - a.begin());
}

// Reads n floats (a multiple of 128) once, with the widest loads there are; the sum keeps them.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) float read_avx512(const float* p, size_t n) {
    __m512 a[8];
    for (__m512& v : a) v = _mm512_setzero_ps();
    for (size_t i = 0; i < n; i += 128)
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) a[j] = _mm512_add_ps(a[j], _mm512_load_ps(p + i + 16 * j));
    for (int j = 1; j < 8; ++j) a[0] = _mm512_add_ps(a[0], a[j]);
    float s[16];
    _mm512_storeu_ps(s, a[0]);
    float sum = 0;
    for (const float v : s) sum += v;
    return sum;
}
__attribute__((target("avx2"))) float read_avx2(const float* p, size_t n) {
    __m256 a[8];
    for (__m256& v : a) v = _mm256_setzero_ps();
    for (size_t i = 0; i < n; i += 64)
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) a[j] = _mm256_add_ps(a[j], _mm256_load_ps(p + i + 8 * j));
    for (int j = 1; j < 8; ++j) a[0] = _mm256_add_ps(a[0], a[j]);
    float s[8];
    _mm256_storeu_ps(s, a[0]);
    float sum = 0;
    for (const float v : s) sum += v;
    return sum;
}
#endif
float read_plain(const float* p, size_t n) {
    float a[16] = {};
    for (size_t i = 0; i < n; i += 16)
        for (int j = 0; j < 16; ++j) a[j] += p[i + size_t(j)];
    float s = 0;
    for (float v : a) s += v;
    return s;
}

// Microseconds to read `bytes` on the calling thread's core once they are in its caches: the best
// of many passes after one that brings them in.
double warm_read_us(size_t bytes) {
    const size_t n = (bytes / sizeof(float) + 127) / 128 * 128;
    float* p = static_cast<float*>(std::aligned_alloc(64, n * sizeof(float)));
    if (p == nullptr) return 0;
    for (size_t i = 0; i < n; ++i) p[i] = float(i % 7);
    float (*read)(const float*, size_t) = read_plain;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        read = read_avx512;
    else if (__builtin_cpu_supports("avx2"))
        read = read_avx2;
#endif
    volatile float sink = read(p, n);
    double best = 1e30;
    for (int pass = 0; pass < 300; ++pass) {
        const auto t0 = std::chrono::steady_clock::now();
        sink = sink + read(p, n);
        best = std::min(best, family_bench::ms_since(t0) * 1e3);
    }
    std::free(p);
    return best;
}

// The peer's figures for these frames on `threads` threads, and the tokens it emitted.
std::map<std::string, double> rnnt_peer(const std::string& model, const std::vector<float>& enc, int threads,
                                        const std::string& cores, std::vector<int32_t>& tokens) {
    const std::string frames = work("rnnt-frames.f32"), out = work("rnnt-torch-tokens.i32");
    std::ofstream(frames, std::ios::binary)
        .write(reinterpret_cast<const char*>(enc.data()), std::streamsize(enc.size() * sizeof(float)));
    std::filesystem::remove(out);
    auto figures = family_bench::run_pinned_peer("rnnt_decoder_time.py",
                                                 family_bench::quote(model) + " " + family_bench::quote(frames) +
                                                     " --tokens-out " + family_bench::quote(out) + " --max-symbols " +
                                                     std::to_string(gigaam::k_max_symbols_per_frame),
                                                 threads, cores);
    tokens = read_tokens(out);
    return figures;
}

// The greedy decoding of the same frames on a session of state.range(0) threads, per decoder step.
void rnnt_step(benchmark::State& state) {
    const int threads = int(state.range(0));
    const std::string cores = family_bench::pin_cores(threads);
    const std::string path = rnnt_model();
    const family_bench::BenchSession b(path, threads);
    if (b.model == nullptr || b.session == nullptr) return state.SkipWithError("cannot write or load the model");
    const auto& m = dynamic_cast<const gigaam::GigaamModel&>(*b.model);
    const gigaam::GigaamHParams& hp = m.hparams;
    const int n_frames = frames_wanted();
    const std::vector<float> enc = family_bench::gaussian(size_t(n_frames) * size_t(hp.d_model), 7, 1.0f);
    std::vector<int32_t> tokens, frames;
    const transcribe::SessionEntry entry(*b.session); // the session's threads, as a run has them
    auto decode = [&] {
        return gigaam::decode_rnnt_greedy(m.host, hp, enc.data(), n_frames, gigaam::k_max_symbols_per_frame, tokens,
                                          frames, threads) == TRANSCRIBE_STATUS_OK;
    };
    // Untimed: the steps, counted as the decoder notes its products; it also warms the caches.
    StepCount count;
    blocks::seam::observe_host_products(count_steps, &count);
    const bool counted = decode();
    blocks::seam::observe_host_products(nullptr, nullptr);
    if (!counted || count.steps == 0) return state.SkipWithError("decoding failed");
    const std::vector<int32_t> want = tokens;
    family_bench::BestSpent best;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        const bool ok = decode();
        best.keep(watch.spent());
        if (!ok || tokens != want) return state.SkipWithError("a timed decoding emitted other tokens");
    }
    const double steps = double(count.steps);
    const double step_us = best.ms() * 1e3 / steps;
    state.counters["frames"] = n_frames;
    state.counters["tokens"] = double(want.size());
    state.counters["steps"] = steps;
    state.counters["team"] = count.members;
    state.counters["joint_rows_per_step"] = double(count.joint_rows) / steps;
    state.counters["step_us"] = step_us;
    state.counters["step_cpu_us"] = best.best.cpu_ms * 1e3 / steps;
    family_bench::report_cpu(state, threads, best.best);
    g_figures.step_us[threads] = step_us;
    const gigaam::PackedHeads& p = m.host.packed;
    const size_t step_bytes = p.predictor.bytes() + p.joint_pred.bytes() + p.joint_out.bytes();
    state.counters["step_MB"] = double(step_bytes) / 1e6;
    if (threads == 1) {
        const double read_us = warm_read_us(step_bytes);
        g_figures.read_us = read_us;
        state.counters["read_us"] = read_us;
        state.counters["step_over_read"] = step_us / read_us;
    } else if (const auto one = g_figures.step_us.find(1); one != g_figures.step_us.end()) {
        state.counters["over_1_thread"] = step_us / one->second;
    }
    std::vector<int32_t> peer_tokens;
    const auto peer = rnnt_peer(path, enc, threads, cores, peer_tokens);
    if (!family_bench::peer_wanted()) return;
    if (peer.empty()) return state.SkipWithError("the PyTorch peer gave no figures");
    const long apart = first_difference(want, peer_tokens);
    if (apart >= 0) {
        const std::string why = "the PyTorch peer emitted other tokens (" + std::to_string(peer_tokens.size()) +
                                " against " + std::to_string(want.size()) + ", the first at " + std::to_string(apart) +
                                ")";
        return state.SkipWithError(why.c_str());
    }
    if (family_bench::peer_value(peer, "steps") != steps)
        return state.SkipWithError("the PyTorch peer counted other steps");
    const double torch_us = family_bench::peer_value(peer, "step_us");
    g_figures.torch_step_us[threads] = torch_us;
    state.counters["torch_step_us"] = torch_us;
    if (torch_us > 0) state.counters["vs_torch"] = torch_us / step_us;
    family_bench::report_peer_cpu(state, peer);
}

// ---- the CTC heads' products ----

struct CtcShape {
    const char* name;
    int rows, classes, width;
    bool per_frame; // the former call: one sgemv per frame rather than one sgemm
};
const CtcShape k_parakeet_ctc{"parakeet", 375, 1025, 1024, false};
const CtcShape k_gigaam_ctc{"gigaam", 750, 1025, 768, true};

#if HOST_PRODUCTS_OPENBLAS
// Whether the OpenBLAS this program loaded is the serial build (its run path says so; a threaded
// one found instead would start threads of its own).
bool openblas_serial() { return openblas_get_parallel() == 0; }

void openblas_product(const CtcShape& s, const float* w, const float* x, float* y) {
    if (s.per_frame) {
        for (int f = 0; f < s.rows; ++f)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, s.classes, s.width, 1.0f, w, s.width,
                        x + size_t(f) * size_t(s.width), 1, 0.0f, y + size_t(f) * size_t(s.classes), 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.rows, s.classes, s.width, 1.0f, x, s.width, w, s.width,
                    0.0f, y, s.classes);
    }
}

// The largest difference between two products, against the largest value.
double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
    double diff = 0, top = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, double(std::fabs(a[i] - b[i])));
        top = std::max(top, double(std::fabs(a[i])));
    }
    return top > 0 ? diff / top : diff;
}
#endif

void ctc_head(benchmark::State& state, const CtcShape& s) {
    const int threads = int(state.range(0));
    family_bench::pin_cores(threads);
    const family_bench::BenchSession b(rnnt_model(), threads);
    if (b.model == nullptr || b.session == nullptr) return state.SkipWithError("cannot write or load the model");
    const std::vector<float> w =
        family_bench::gaussian(size_t(s.classes) * size_t(s.width), 11, 1.0f / std::sqrt(float(s.width)));
    const std::vector<float> x = family_bench::gaussian(size_t(s.rows) * size_t(s.width), 12, 1.0f);
    const blocks::HostMatrix packed = blocks::HostMatrix::pack(w.data(), size_t(s.width), s.classes, s.width);
    std::vector<float> y(size_t(s.rows) * size_t(s.classes));
    const transcribe::SessionEntry entry(*b.session); // the session's threads, as a run has them
    auto product = [&] {
        return blocks::host_product(packed, x.data(), size_t(s.width), s.rows, y.data(), size_t(s.classes));
    };
    int used = product();
    family_bench::BestSpent best;
    for (auto _ : state) {
        // Each thread's own clock: the process clock has not yet counted much of a few
        // milliseconds that the pool's workers spend.
        const auto watch = family_bench::Stopwatch::thread_by_thread();
        used = product();
        best.keep(watch.spent());
    }
    state.counters["ms"] = best.ms();
    state.counters["threads_used"] = used;
    const double gflops = 2.0 * s.rows * s.classes * s.width / (best.ms() * 1e-3) / 1e9;
    state.counters["GFLOPs"] = gflops;
    if (peer::fma_peak_gflops() > 0) state.counters["peak_share"] = gflops / (peer::fma_peak_gflops() * used);
    family_bench::report_cpu(state, threads, best.best);
    g_figures.ctc_ms[{s.name, threads}] = best.ms();
#if HOST_PRODUCTS_OPENBLAS
    if (!openblas_serial()) return state.SetLabel("the OpenBLAS loaded is not the serial build");
    std::vector<float> want(y.size());
    openblas_product(s, w.data(), x.data(), want.data());
    if (relative_difference(want, y) > 1e-4) return state.SkipWithError("host_product and OpenBLAS disagree");
    double blas_ms = 1e30;
    for (int i = 0; i < int(state.iterations()); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        openblas_product(s, w.data(), x.data(), want.data());
        blas_ms = std::min(blas_ms, family_bench::ms_since(t0));
    }
    g_figures.openblas_ms[{s.name, threads}] = blas_ms;
    state.counters["openblas_serial_ms"] = blas_ms;
    state.counters["vs_openblas_serial"] = blas_ms / best.ms();
#else
    state.SetLabel("OpenBLAS's serial build is not installed (libopenblas-serial-dev)");
#endif
}

BENCHMARK(rnnt_step)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ctc_head, parakeet, k_parakeet_ctc)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ctc_head, gigaam, k_gigaam_ctc)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// One line per goal whose figures this run has.
void goal(const char* what, double value, bool at_most, double bound) {
    if (!(value > 0)) {
        std::printf("goal: %-66s no figure in this run\n", what);
        return;
    }
    const bool met = at_most ? value <= bound : value >= bound;
    std::printf("goal: %-66s %6.2f (%s %.2f) %s\n", what, value, at_most ? "at most" : "at least", bound,
                met ? "met" : "MISSED");
}

void report_goals() {
    const Figures& f = g_figures;
    const auto at = [](const std::map<int, double>& m, int k) { return m.count(k) ? m.at(k) : 0.0; };
    if (at(f.step_us, 1) > 0)
        goal("RNN-T step, 4 threads over 1 thread", at(f.step_us, 4) / at(f.step_us, 1), true, 0.5);
    for (const int t : {1, 4})
        if (at(f.step_us, t) > 0) {
            const std::string what = "RNN-T step, PyTorch over this library, " + std::to_string(t) + " thread(s)";
            goal(what.c_str(), at(f.torch_step_us, t) / at(f.step_us, t), false, 1.2);
        }
    if (f.read_us > 0)
        goal("RNN-T step over the one-core read of its weights, 1 thread", at(f.step_us, 1) / f.read_us, true, 1.3);
    for (const auto& [key, blas] : f.openblas_ms) {
        const auto ours = f.ctc_ms.find(key);
        if (ours == f.ctc_ms.end()) continue;
        const std::string what =
            key.first + " CTC head, serial OpenBLAS over host_product, " + std::to_string(key.second) + " thread(s)";
        // No slower on one thread; faster on four.
        goal(what.c_str(), blas / ours->second, false, key.second == 1 ? 1.0 : 1.0 + 1e-9);
    }
}

} // namespace

int main(int argc, char** argv) {
    transcribe_log_set(nullptr, nullptr);
    family_bench::threads_as_named();
    benchmark::Initialize(&argc, argv);
    std::printf("host products: load average %.2f; bench cpus %s; %s; one core's FMA peak %.0f GFLOP/s; "
                "HOST_PRODUCTS_FRAMES %d\n",
                peer::load_average(), peer::cpu_list(64).c_str(), family_bench::load_choice(), peer::fma_peak_gflops(),
                frames_wanted());
#if HOST_PRODUCTS_OPENBLAS
    std::printf("OpenBLAS compared: %s (%s)\n", openblas_get_config(),
                openblas_get_parallel() == 0 ? "serial" : "NOT the serial build: its figures are left out");
#else
    std::printf("OpenBLAS's serial build is not installed: the CTC rows have no OpenBLAS figures\n");
#endif
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_goals();
    return 0;
}
