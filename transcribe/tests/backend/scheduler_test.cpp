/*
 * Checks the scheduler helpers in two ways. First, `alloc_sched_graph` logs the scheduler buffer
 * size for a graph family and index once on the first allocation, again when the size changes, and
 * again on a freshly created scheduler. Second, a scheduler made by `new_sized_sched` is swapped
 * for a larger one when a graph has more nodes than it can hold. Both tests pass `sched` by
 * reference into helpers that may replace it or set it to null, so later calls must use the
 * updated handle. The back-end is freed only after every scheduler built on it.
 */
#include <gtest/gtest.h>

#include "backend/backend_teardown.h"
#include "backend/scheduler.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "log_lines.h"

namespace transcribe {
namespace {

// Counts captured log lines that contain `needle` anywhere, so one line that matches twice still
// counts as one.
size_t count_lines(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : testkit::captured_log()) n += l.text.find(needle) != std::string::npos;
    return n;
}

struct Graph {
    explicit Graph(int64_t n) {
        // The context is metadata-only (`no_alloc` is true): room for eight tensor headers and one
        // graph, while the scheduler supplies the data buffers.
        ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
        ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_input(a);
        // Two nodes over one input, so the buffer size grows with `n`: 1000 floats here against
        // 1000000 in the larger graph below.
        ggml_tensor* b = ggml_scale(ctx, ggml_sqr(ctx, a), 2.0f);
        ggml_set_output(b);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, b);
    }
    ~Graph() { ggml_free(ctx); }
    ggml_context* ctx;
    ggml_cgraph* graph;
};

// The size line must appear once across two allocations of the same graph, then once for a graph
// of a different size, and again once the scheduler is rebuilt.
TEST(SchedulerLog, LogsSizesOnFirstAllocationAndOnChange) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // One CPU back-end with room for 64 graph nodes.
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    testkit::clear_log();
    {
        Graph g(1000);
        ASSERT_TRUE(alloc_sched_graph(sched, g.graph, "fam", 7, -1));
        ggml_backend_sched_reset(sched);
        ASSERT_TRUE(alloc_sched_graph(sched, g.graph, "fam", 7, -1));
        ggml_backend_sched_reset(sched);
    }
    EXPECT_EQ(count_lines("fam@7: sched buffer CPU -> "), 1u);
    {
        Graph bigger(1000000);
        ASSERT_TRUE(alloc_sched_graph(sched, bigger.graph, "fam", 8, 1000000));
        ggml_backend_sched_reset(sched);
    }
    EXPECT_EQ(count_lines("fam@8: sched buffer CPU -> "), 1u);
    // Passing an extent of 1000000 instead of -1 adds the extent to the logged size line, checked
    // here at log level 4.
    EXPECT_TRUE(testkit::logged("MB (extent 1000000)", 4));

    safe_sched_free(sched);
    sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    {
        Graph g(1000);
        ASSERT_TRUE(alloc_sched_graph(sched, g.graph, "fam", 7, -1));
    }
    // The recreated scheduler logs `fam@7` on its first allocation even though the graph size
    // matches the earlier one, which makes two such lines in total.
    EXPECT_EQ(count_lines("fam@7: sched buffer CPU -> "), 2u);
    ggml_context* none = nullptr;
    // `release_compute_scratch` takes both handles by reference and sets the scheduler to null, as
    // the next check shows; a null context is allowed.
    release_compute_scratch(sched, none);
    EXPECT_EQ(sched, nullptr);
    safe_backend_free(cpu);
}

// x scaled by one `n` times: n nodes on one leaf, x again at the end.
struct Chain {
    // The context holds `n + 2` tensor headers and a custom graph of `n + 2` nodes, which covers
    // the input and the `n` scale nodes with one spare slot.
    explicit Chain(int n) {
        ggml_init_params p{ggml_tensor_overhead() * size_t(n + 2) + ggml_graph_overhead_custom(size_t(n) + 2, false),
                           nullptr, true};
        ctx = ggml_init(p);
        in = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_input(in);
        out = in;
        // Each scale by 1.0 adds one node and leaves the values unchanged, so the output must
        // equal the input bit for bit.
        for (int i = 0; i < n; ++i) out = ggml_scale(ctx, out, 1.0f);
        ggml_set_output(out);
        graph = ggml_new_graph_custom(ctx, size_t(n) + 2, false);
        ggml_build_forward_expand(graph, out);
    }
    ~Chain() { ggml_free(ctx); }
    ggml_context* ctx;
    ggml_tensor* in;
    ggml_tensor* out;
    ggml_cgraph* graph;
};

// During compute, the evaluation callback is called with `ask` true to ask about a node and with
// `ask` false once it has been computed. Only the second kind is counted, and returning true lets
// the computation go on.
bool count_evaluations(ggml_tensor*, bool ask, void* user_data) {
    if (!ask) ++*static_cast<int*>(user_data);
    return true;
}

// ggml aborts on a graph larger than its scheduler: one made by new_sized_sched is replaced by a
// larger one over the same back-end instead, which keeps its evaluation callback, and a smaller
// graph after it keeps the grown one.
TEST(SchedulerGrowth, GrowsToTheGraphKeepingBackendAndCallback) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Room for only 8 nodes, far fewer than the 300-node chain below.
    ggml_backend_sched_t sched = new_sized_sched(&cpu, 1, 8);
    ASSERT_NE(sched, nullptr);
    int evaluated = 0;
    set_sched_eval_callback(sched, count_evaluations, &evaluated);
    // Keeps the original handle so the test can show that allocation replaced it.
    const ggml_backend_sched_t small = sched;
    {
        Chain big(300);
        ASSERT_TRUE(alloc_sched_graph(sched, big.graph, "fam", 9, -1));
        EXPECT_NE(sched, small);
        ASSERT_EQ(ggml_backend_sched_get_n_backends(sched), 1);
        EXPECT_EQ(ggml_backend_sched_get_backend(sched, 0), cpu);
        const float x[4] = {1, -2, 3, 0.5f};
        ggml_backend_tensor_set(big.in, x, 0, sizeof x);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, big.graph), GGML_STATUS_SUCCESS);
        float y[4] = {};
        ggml_backend_tensor_get(big.out, y, 0, sizeof y);
        // The 300 scales by 1.0 return the inputs exactly, so the results are compared with exact
        // equality.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(y[i], x[i]);
        // A positive count shows that the callback set on the small scheduler moved to its
        // replacement.
        EXPECT_GT(evaluated, 0);
    }
    const ggml_backend_sched_t grown = sched;
    ggml_backend_sched_reset(sched);
    {
        Chain g(10);
        ASSERT_TRUE(alloc_sched_graph(sched, g.graph, "fam", 9, -1));
        // Ten nodes fit in the grown scheduler, so it is kept rather than shrunk.
        EXPECT_EQ(sched, grown);
    }
    safe_sched_free(sched);
    // Beyond what the host can give, no scheduler rather than ggml's unchecked reservation.
    EXPECT_EQ(new_sized_sched(&cpu, 1, size_t(1) << 36), nullptr);
    safe_backend_free(cpu);
}

} // namespace
} // namespace transcribe
