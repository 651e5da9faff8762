// Graphs computed inside a host task: the session's pool runs the task, so each nested graph runs on
// its task's thread with no pool, on a back-end that may have just computed on that same pool.
// Each case runs in a child process under a time limit: a pool whose workers never reach a graph
// leaves its caller spinning.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "child_run.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "runtime/cpu_load.h"
#include "runtime/cpus/allowed_cpus.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"

namespace {

using namespace transcribe;
using testkit::ChildLimits;
using testkit::ChildResult;

// A CPU back-end of its own and a small product on it: every column of the result holds the row
// sums of a matrix whose entries depend on `seed`.
class SmallGraph {
public:
    explicit SmallGraph(int seed) : seed_(seed) {
        ctx_ = ggml_init({size_t(1) << 20, nullptr, false});
        ggml_tensor* a = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, k_n, k_n);
        ggml_tensor* b = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, k_n, 4);
        for (int i = 0; i < k_n * k_n; ++i) ggml_set_f32_1d(a, i, float(entry(i)));
        ggml_set_f32(b, 1.0f);
        sums_ = ggml_mul_mat(ctx_, a, b);
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, sums_);
        backend_ = ggml_backend_cpu_init();
    }
    ~SmallGraph() {
        ggml_backend_free(backend_);
        ggml_free(ctx_);
    }
    SmallGraph(const SmallGraph&) = delete;
    SmallGraph& operator=(const SmallGraph&) = delete;

    // Computes through the library on up to `n_threads`; whether the sums came out right.
    bool compute(int n_threads) {
        ggml_set_f32(sums_, -1.0f);
        if (compute_backend_graph(backend_, graph_, n_threads) != GGML_STATUS_SUCCESS) return false;
        for (int row = 0; row < k_n; ++row) {
            long sum = 0;
            for (int k = 0; k < k_n; ++k) sum += entry(row * k_n + k);
            for (int col = 0; col < 4; ++col)
                if (ggml_get_f32_1d(sums_, col * k_n + row) != float(sum)) return false;
        }
        return true;
    }

private:
    static constexpr int k_n = 48;
    int entry(int i) const { return (i + seed_) % 7; }
    int seed_;
    ggml_context* ctx_ = nullptr;
    ggml_tensor* sums_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_t backend_ = nullptr;
};

enum Outcome { Done = 0, WrongSums = 1, PoolUnused = 2 };

// Within one session call: a graph on the pool through back-end 0, then a host task on the pool
// whose every index computes a graph on a back-end of its own, index 0 (the caller's share) on
// back-end 0; again and again.
TEST(NestedGraphs, AHostTaskComputesGraphsOnABackEndThatJustUsedThePool) {
    const int n = std::min(4, allowed_cpus());
    if (n < 2) GTEST_SKIP() << "one CPU: a session makes no pool, so no task runs on one";
    ChildLimits limits;
    limits.wall_seconds = 15.0;
    const ChildResult r = testkit::run_forked(
        [n] {
            seam::set_busy_cpus(0);
            SessionPool pool;
            const SessionPool::Use use(pool, n);
            std::vector<std::unique_ptr<SmallGraph>> graphs;
            for (int i = 0; i < n; ++i) graphs.push_back(std::make_unique<SmallGraph>(i));
            for (int iteration = 0; iteration < 25; ++iteration) {
                // The threads that computed lately share the CPUs with this one: past that window,
                // this call has them all again.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                if (!graphs[0]->compute(n)) return int(WrongSums);
                // Host work between two graphs, long enough for the workers to stop polling.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::vector<char> right(size_t(n), 0);
                std::vector<std::thread::id> threads(static_cast<size_t>(n));
                run_on_threads(n, [&](int i) {
                    threads[size_t(i)] = std::this_thread::get_id();
                    right[size_t(i)] = graphs[size_t(i)]->compute(1);
                });
                if (std::count(right.begin(), right.end(), 1) != n) return int(WrongSums);
                if (std::set<std::thread::id>(threads.begin(), threads.end()).size() < 2) return int(PoolUnused);
            }
            return int(Done);
        },
        limits);
    ASSERT_EQ(r.end, ChildResult::Exited) << r.describe();
    EXPECT_EQ(r.code, Done) << "1: wrong sums, 2: the host task did not run on the pool";
}

} // namespace
#endif
