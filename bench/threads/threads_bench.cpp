// A decode step's graph (a 512-wide product with a 2048-wide one back, on one column), where the
// cost of a computation's threads weighs most: ggml alone, whose CPU back-end without a pool
// starts and joins its workers at every graph, against the library's computation on a session's
// pool, whose workers were started once.
//   taskset -c 4-7 build/bin/bench_threads
#include <benchmark/benchmark.h>

#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/cpu_load.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"

namespace {

struct StepGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_t backend = nullptr;

    StepGraph() {
        ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead() + (size_t(12) << 20), nullptr, false});
        ggml_tensor* w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 2048);
        ggml_tensor* w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2048, 512);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 1);
        for (ggml_tensor* t : {w1, w2, x}) ggml_set_f32(t, 0.01f);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, ggml_mul_mat(ctx, w2, ggml_gelu(ctx, ggml_mul_mat(ctx, w1, x))));
        backend = ggml_backend_cpu_init();
    }
    ~StepGraph() {
        ggml_backend_free(backend);
        ggml_free(ctx);
    }
};

void BM_step_ggml_alone(benchmark::State& state) {
    StepGraph g;
    ggml_backend_cpu_set_n_threads(g.backend, int(state.range(0)));
    for (auto _ : state) ggml_backend_graph_compute(g.backend, g.graph);
}
BENCHMARK(BM_step_ggml_alone)->Arg(1)->Arg(4)->UseRealTime();

void BM_step_on_session_pool(benchmark::State& state) {
    StepGraph g;
    // The count asked for, whatever other programs do meanwhile: the threads are what is timed.
    transcribe::seam::set_busy_cpus(0);
    transcribe::SessionPool pool;
    const transcribe::SessionPool::Use use(pool, int(state.range(0)));
    for (auto _ : state) transcribe::compute_backend_graph(g.backend, g.graph, int(state.range(0)));
    transcribe::seam::set_busy_cpus(-2);
}
BENCHMARK(BM_step_on_session_pool)->Arg(1)->Arg(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
