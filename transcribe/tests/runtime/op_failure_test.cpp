// An allocation refused inside one of the library's graph operations, on the caller's thread or on
// one of the session pool's workers: the computation raises it on the caller once the graph has
// finished, the pool is left at rest, the same graph computes correctly next time, and the pool is
// freed promptly. This binary replaces operator new so that it can refuse one allocation of a
// chosen size on a chosen thread; each case runs in a child process, since a fault here ends a
// process or leaves it hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allowed_cpus.h"
#include "blocks/row_ops.h"
#include "child_run.h"
#include "refusing_new.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/cpu_load.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"

namespace {

// Which thread's allocation is refused: the one computing the graph, or any other (a worker).
enum class Refuse { off, on_caller, on_worker };

std::atomic<Refuse> g_refuse{Refuse::off};
std::atomic<size_t> g_refuse_size{0};
std::atomic<int> g_refused{0};
std::thread::id g_caller;

bool refuse_now(size_t size) {
    const Refuse r = g_refuse.load(std::memory_order_relaxed);
    if (r == Refuse::off || size != g_refuse_size.load(std::memory_order_relaxed)) return false;
    if ((std::this_thread::get_id() == g_caller) != (r == Refuse::on_caller)) return false;
    Refuse expected = r;
    if (!g_refuse.compare_exchange_strong(expected, Refuse::off)) return false;
    ++g_refused;
    return true;
}

} // namespace

bool transcribe::testkit::refuse_allocation(size_t size) { return refuse_now(size); }

namespace {

using namespace transcribe;

// The patches operation into F16 takes a row of scratch on every thread that has rows: channels
// times kernel floats, a size nothing else here asks for.
constexpr int64_t k_channels = 13, k_frames = 96;
constexpr int k_kernel = 3;
constexpr size_t k_scratch_bytes = size_t(k_channels * k_kernel) * sizeof(float);

// Child exit codes.
enum Outcome { ok = 0, no_throw = 10, not_refused, wrong_values, no_threads };

struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* out = nullptr;
    Graph() {
        ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead() + 2 * k_channels * k_frames * 16 * 4,
                         nullptr, false});
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k_channels, k_frames);
        auto* xd = static_cast<float*>(x->data);
        for (int64_t i = 0; i < k_channels * k_frames; ++i) xd[i] = float(i % 17) * 0.25f - 1.0f;
        out = blocks::channels_first_patches(ctx, x, k_kernel, 1, 1, GGML_TYPE_F16);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
    }
    ~Graph() { ggml_free(ctx); }
    std::vector<float> values() const {
        std::vector<float> v(size_t(ggml_nelements(out)));
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(out->data), v.data(), int64_t(v.size()));
        return v;
    }
};

// Computes the graph through a scheduler or on the back-end directly, as the library's runs do.
struct Computer {
    explicit Computer(bool through_scheduler) {
        backend = ggml_backend_cpu_init();
        if (through_scheduler) {
            ggml_backend_t backends[1] = {backend};
            sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, true);
        }
    }
    ~Computer() {
        if (sched) ggml_backend_sched_free(sched);
        ggml_backend_free(backend);
    }
    ggml_status compute(Graph& g, int threads) {
        if (sched == nullptr) return compute_backend_graph(backend, g.graph, threads);
        ggml_backend_sched_reset(sched);
        configure_sched_n_threads(sched, threads);
        return compute_sched_graph(sched, g.graph);
    }
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
};

// Refuses the operation's scratch on one thread of a two-thread computation, then computes again.
int refuse_inside(Refuse where, bool through_scheduler) {
    seam::set_busy_cpus(0);
    g_caller = std::this_thread::get_id();
    Graph g;
    {
        SessionPool pool;
        const SessionPool::Use use(pool, 2);
        Computer c(through_scheduler);
        if (c.compute(g, 2) != GGML_STATUS_SUCCESS) return wrong_values;
        const std::vector<float> expected = g.values();
        if (where == Refuse::on_worker && pool.size() < 2) return no_threads;
        g_refuse_size = k_scratch_bytes;
        g_refuse = where;
        bool threw = false;
        try {
            c.compute(g, 2);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        g_refuse = Refuse::off;
        if (g_refused.load() != 1) return not_refused;
        if (!threw) return no_throw;
        std::fill(static_cast<char*>(g.out->data), static_cast<char*>(g.out->data) + ggml_nbytes(g.out), 0);
        if (c.compute(g, 2) != GGML_STATUS_SUCCESS || g.values() != expected) return wrong_values;
    } // frees the pool: its workers must all be at rest
    return ok;
}

struct Case {
    const char* name;
    Refuse where;
    bool through_scheduler;
};

TEST(OpFailures, ARefusedAllocationInAnOperationIsRaisedOnTheCallerAndTheSessionComputesAgain) {
    // One CPU gives a pool no worker: only the caller's cases can run.
    const bool workers = allowed_cpus() >= 2;
    const Case cases[] = {
        {"on a pool worker", Refuse::on_worker, false},
        {"on the caller", Refuse::on_caller, false},
        {"on a pool worker, through a scheduler", Refuse::on_worker, true},
        {"on the caller, through a scheduler", Refuse::on_caller, true},
    };
    testkit::ChildLimits limits;
    limits.wall_seconds = 20.0;
    for (const Case& c : cases) {
        if (c.where == Refuse::on_worker && !workers) continue;
        const testkit::ChildResult r = testkit::run_forked([&] { return refuse_inside(c.where, c.through_scheduler); }, limits);
        EXPECT_TRUE(r.end == testkit::ChildResult::Exited && r.code == ok) << c.name << ": " << r.describe();
    }
    if (!workers) GTEST_SKIP() << "the cases on a pool worker need two CPUs; this process may use one";
}

} // namespace
