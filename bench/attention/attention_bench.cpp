// Self-attention over a 30 s whisper encoder sequence (1500 frames, heads of 64: tiny 6, base 8,
// small 12 heads) at 1 and 4 threads, three ways on the same operands:
//   blocked   our node (blocks/attention_cpu.h)
//   flash     ggml_flash_attn_ext
//   softmax   ggml's scores, soft-max and value product with the copies that path needs
// Q, K and V are the head views of [64, heads, 1500] projections, as the encoders pass them;
// the <model>_f16 rows hold K and V in half precision (as models with F16 weights cache them).
// gflops counts 4·T²·64 per head; of_peak divides by one core's measured FMA peak times the
// threads; vs_flash / vs_softmax: how many times faster the blocked node is (best run each);
// cpu_ms and cpu_per_wall: the process CPU time of the best run and how many threads it kept busy.
// Run: build/bin/bench_attention (ORVIK_BENCH_CPUS picks the cores)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blocks/attention_cpu.h"
#include "ggml-cpu.h"
#include "family_bench.h"
#include "peer.h"

namespace {

constexpr int64_t k_frames = 1500, k_width = 64;

enum Way { blocked, flash, softmax };
const char* const k_way_names[] = {"blocked", "flash", "softmax"};

struct Model {
    const char* name;
    int64_t heads;
};
const Model k_models[] = {{"tiny", 6}, {"base", 8}, {"small", 12}};

std::map<std::tuple<std::string, int, int>, double> g_best; // (case, threads, way) -> seconds

ggml_tensor* build(ggml_context* ctx, Way way, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
    if (way == blocked) return transcribe::blocks::flash_attention(ctx, q, k, v, nullptr, scale);
    if (way == flash) return ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_tensor* kq = ggml_mul_mat(ctx, ggml_cont(ctx, k), ggml_cont(ctx, q));
    ggml_tensor* p = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
    ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), p);
    return ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
}

void attention(benchmark::State& state, const Model& m, bool kv_f16, Way way) {
    const std::string name = std::string(m.name) + (kv_f16 ? "_f16" : "");
    const int threads = int(state.range(0));
    peer::pin_cores(threads);
    ggml_init_params ip{size_t(512) << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 1.0f);
    auto heads_view = [&](ggml_type type) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx, type, k_width, m.heads, k_frames);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) {
            if (type == GGML_TYPE_F16)
                static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(n(rng));
            else
                static_cast<float*>(t->data)[i] = n(rng);
        }
        return ggml_permute(ctx, t, 0, 2, 1, 3);
    };
    const ggml_type kv_type = kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor *q = heads_view(GGML_TYPE_F32), *k = heads_view(kv_type), *v = heads_view(kv_type);
    ggml_tensor* out = build(ctx, way, q, k, v, 1.0f / std::sqrt(float(k_width)));
    if (way == blocked && out->op != GGML_OP_CUSTOM) {
        state.SkipWithError("the blocked kernel does not run on this processor");
        ggml_free(ctx);
        return;
    }
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    // One pool for every run, as a graph of many nodes keeps its workers from node to node.
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&tp);
    ggml_cplan plan = ggml_graph_plan(g, threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ggml_graph_compute(g, &plan); // warm-up
    family_bench::BestSpent run;
    for (auto _ : state) {
        const family_bench::Stopwatch watch;
        ggml_graph_compute(g, &plan);
        run.keep(watch.spent());
    }
    const double best = run.ms() / 1e3;
    g_best[{name, threads, way}] = best;
    const double flops = 4.0 * double(k_frames) * double(k_frames) * double(k_width) * double(m.heads);
    state.counters["best_ms"] = best * 1e3;
    state.counters["gflops"] = flops / best / 1e9;
    state.counters["of_peak"] = flops / best / 1e9 / (peer::fma_peak_gflops() * threads);
    family_bench::report_cpu(state, threads, run.best);
    state.counters["load"] = peer::load_average();
    if (way == blocked)
        for (Way other : {flash, softmax}) {
            const auto it = g_best.find({name, threads, other});
            if (it != g_best.end()) state.counters[std::string("vs_") + k_way_names[other]] = it->second / best;
        }
    ggml_threadpool_free(pool);
    ggml_free(ctx);
    peer::pin_cores(int(peer::bench_cpus().size()));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("one core's FMA peak %.0f GFLOP/s, load %.2f, cores %s\n", peer::fma_peak_gflops(),
                peer::load_average(), peer::cpu_list(4).c_str());
    for (const Model& m : k_models)
        for (bool kv_f16 : {false, true})
            for (Way way : {flash, softmax, blocked}) {
                if (kv_f16 && way == softmax) continue; // F16 K/V: against ggml's flash attention only
                const std::string name = std::string(m.name) + (kv_f16 ? "_f16/" : "/") + k_way_names[way];
                benchmark::RegisterBenchmark(name.c_str(),
                                             [&m, kv_f16, way](benchmark::State& s) { attention(s, m, kv_f16, way); })
                    ->Arg(1)
                    ->Arg(4)
                    ->Iterations(5)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
