// The encoders' large products, w [K, N] · x [K, T]: the packed product node against ggml's
// mul_mat (F16 weights: ggml rounds x to half precision first; ours keeps it in single), both as
// one-node graphs on ggml's CPU back-end, at 1 and 4 threads pinned to the first cores of
// ORVIK_BENCH_CPUS; the weights come from memory, as in an encoder (the runs cycle through
// copies larger than the last-level cache together). Counters: GFLOP/s, the share of the threads'
// FMA peak (one core's measured peak × threads), and the process CPU time of a product with the
// CPU ms per wall ms it spent (how many threads it kept busy). Shapes: whisper tiny/base/small
// (d 384/512/768, feed-forward 4d, T 1500) and the 0.6B FastConformer (d 1024, feed-forward 4096,
// T 375 and 750); and a few rows, where the packed product is timed even below the threshold that
// keeps such products with ggml.
//   ORVIK_BENCH_CPUS=0-3 build/bin/bench_matmul
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "blocks/matmul.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "family_bench.h"
#include "peer.h"

namespace {

struct Shape {
    const char* name;
    int64_t k, n, t;
};

const Shape k_shapes[] = {
    {"tiny_proj", 384, 384, 1500},     {"tiny_fc1", 384, 1536, 1500},     {"tiny_fc2", 1536, 384, 1500},
    {"base_proj", 512, 512, 1500},     {"base_fc1", 512, 2048, 1500},     {"base_fc2", 2048, 512, 1500},
    {"small_proj", 768, 768, 1500},    {"small_fc1", 768, 3072, 1500},    {"small_fc2", 3072, 768, 1500},
    {"fc_proj_375", 1024, 1024, 375},  {"fc_fc1_375", 1024, 4096, 375},   {"fc_fc2_375", 4096, 1024, 375},
    {"fc_proj_750", 1024, 1024, 750},  {"fc_fc1_750", 1024, 4096, 750},   {"fc_fc2_750", 4096, 1024, 750},
    // Few rows, around the threshold below which products stay with ggml (decode steps, short
    // chunks).
    {"rows_8", 512, 2048, 8},          {"rows_16", 512, 2048, 16},        {"rows_32", 512, 2048, 32},
    {"rows_64", 512, 2048, 64},
};

void run(benchmark::State& state, const Shape& s, ggml_type wt, bool ours, int threads) {
    // An encoder reads each layer's weights from memory: the products cycle through enough
    // copies of the weights to overflow the last-level cache.
    const size_t w_bytes = size_t(s.k * s.n) * ggml_type_size(wt);
    const int copies = int(std::clamp<size_t>((size_t(96) << 20) / w_bytes, 1, 16));
    const size_t y_bytes = size_t(s.n * s.t) * sizeof(float);
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * size_t(4 * copies + 4) + ggml_graph_overhead() * size_t(copies) +
                                       (w_bytes + y_bytes) * size_t(copies) + size_t(s.k * s.t) * sizeof(float) + (1 << 20),
                                   nullptr, false});
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, s.t);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < s.k * s.t; ++i) static_cast<float*>(x->data)[i] = u(rng);
    std::vector<ggml_cgraph*> graphs;
    for (int c = 0; c < copies; ++c) {
        ggml_tensor* w = ggml_new_tensor_2d(ctx, wt, s.k, s.n);
        for (int64_t i = 0; i < s.k * s.n; ++i) {
            if (wt == GGML_TYPE_F16)
                static_cast<ggml_fp16_t*>(w->data)[i] = ggml_fp32_to_fp16(u(rng));
            else
                static_cast<float*>(w->data)[i] = u(rng);
        }
        ggml_tensor* y;
        if (ours) {
            if (!transcribe::blocks::packed_product_takes(w, transcribe::blocks::k_packed_product_min_rows)) {
                state.SkipWithError("the packed product does not apply here (no AVX-512)");
                ggml_free(ctx);
                return;
            }
            y = transcribe::blocks::packed_product(ctx, w, x);
        } else {
            y = ggml_mul_mat(ctx, w, x);
            ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        }
        graphs.push_back(ggml_new_graph(ctx));
        ggml_build_forward_expand(graphs.back(), y);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    for (ggml_cgraph* g : graphs) ggml_backend_graph_compute(cpu, g);
    size_t next = 0;
    const family_bench::Stopwatch watch;
    for (auto _ : state) ggml_backend_graph_compute(cpu, graphs[next++ % graphs.size()]);
    const family_bench::Spent all = watch.spent();
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    family_bench::report_cpu(state, threads, {all.wall_ms / runs, all.cpu_ms / runs});
    const double flops = 2.0 * double(s.k) * double(s.n) * double(s.t);
    state.counters["GFLOPs"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    const double peak = peer::fma_peak_gflops() * threads;
    if (peak > 0)
        state.counters["pct_peak"] =
            benchmark::Counter(flops * 1e-9 * 100.0 / peak, benchmark::Counter::kIsIterationInvariantRate);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

} // namespace

int main(int argc, char** argv) {
    const int cores = 4;
    peer::pin_cores(cores);
    std::printf("pinned to cpus %s; load average %.1f; one core's FMA peak %.0f GFLOP/s\n", peer::cpu_list(cores).c_str(),
                peer::load_average(), peer::fma_peak_gflops());
    for (const Shape& s : k_shapes)
        for (const ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16})
            for (const int threads : {1, 4})
                for (const bool ours : {true, false}) {
                    const std::string name = std::string(s.name) + "/" + ggml_type_name(wt) + "/threads:" +
                                             std::to_string(threads) + "/" + (ours ? "packed" : "ggml");
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { run(st, s, wt, ours, threads); })
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("load average at the end %.1f\n", peer::load_average());
    return 0;
}
