// ggml's scheduler, graph allocator and CPU back-end when memory runs short (the allocator and
// back-end part of cmake/patches/ggml-resource-failures.patch). A graph larger than the last is
// allocated and computed on a scheduler, or computed on a CPU back-end, while the K-th C++
// allocation and every later one are refused, for every K the computation makes: no exception may
// leave ggml, a refusal must come back as a failure (false from the reservation or the allocation,
// GGML_STATUS_ALLOC_FAILED from the computation), and with memory back the same scheduler or
// back-end must compute the graph as a fresh one does and then free. Without the patch, ggml's
// buffer records and the CPU back-end's work buffer were made with a throwing new after the
// buffers they replace had been freed.
//
// This binary replaces operator new (every form: the throwing ones throw std::bad_alloc, the
// nothrow ones return null). Each case runs in a child process of its own, as a fault here ends
// the process or corrupts its heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "child_run.h"
#include "refusing_new.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_seen{0};
std::atomic<long> g_from{0}; // the first allocation refused; every later one is too

bool refuse_now() {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    return ++g_seen >= g_from.load(std::memory_order_relaxed) && g_from > 0;
}

} // namespace

bool transcribe::testkit::refuse_allocation(std::size_t) { return refuse_now(); }

namespace {

// Refuses from the `from`-th allocation on (0: none, only counting) until the scope ends.
class ShortMemory {
public:
    explicit ShortMemory(long from) {
        g_seen = 0;
        g_from = from;
        g_armed = true;
    }
    ~ShortMemory() { g_armed = false; }
    static long seen() { return g_seen; }
};

constexpr int64_t k_width = 64;
constexpr int64_t k_small = 2, k_large = 512; // columns of the input

// F16 weights, in a buffer of their own, as a model's are.
struct Weights {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* w = nullptr;
    explicit Weights(ggml_backend_t backend) {
        ctx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
        w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k_width, k_width);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        std::vector<ggml_fp16_t> values(size_t(k_width * k_width));
        for (size_t i = 0; i < values.size(); ++i) values[i] = ggml_fp32_to_fp16(float(int(i % 17) - 8) / 16.0f);
        ggml_backend_tensor_set(w, values.data(), 0, ggml_nbytes(w));
    }
    ~Weights() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
};

// out = (w x)^2 / 2 for an input of `columns`: a product whose F16 conversion of x takes work
// buffer in proportion to the columns, and an intermediate the allocator places.
struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* out = nullptr;
    std::vector<float> input; // made here: only ggml allocates while memory is short
    Graph(const Weights& weights, int64_t columns) : input(size_t(k_width * columns)) {
        for (size_t i = 0; i < input.size(); ++i) input[i] = float(int(i % 23) - 11) / 8.0f;
        ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k_width, columns);
        ggml_set_input(x);
        out = ggml_scale(ctx, ggml_sqr(ctx, ggml_mul_mat(ctx, weights.w, x)), 0.5f);
        ggml_set_output(out);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
    }
    ~Graph() { ggml_free(ctx); }
    void set_input() const { ggml_backend_tensor_set(x, input.data(), 0, ggml_nbytes(x)); }
    std::vector<float> output() const {
        std::vector<float> values(size_t(ggml_nelements(out)));
        ggml_backend_tensor_get(out, values.data(), 0, ggml_nbytes(out));
        return values;
    }
};

// What ggml is asked to do: through a scheduler (reserve, allocate, compute, as the library does)
// or on a back-end whose graph has its own buffer.
enum class Through { scheduler, backend };

struct Computer {
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
    Through through;
    explicit Computer(Through t) : through(t) {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, 1);
        if (through == Through::scheduler) sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, true);
    }
    ~Computer() {
        ggml_backend_sched_free(sched);
        ggml_backend_free(backend);
    }
    // False when ggml reported a failure.
    bool compute(const Graph& g, ggml_backend_buffer_t& own_buffer) const {
        if (through == Through::scheduler) {
            ggml_backend_sched_reset(sched);
            if (!ggml_backend_sched_reserve(sched, g.graph)) return false;
            if (!ggml_backend_sched_alloc_graph(sched, g.graph)) return false;
            g.set_input();
            return ggml_backend_sched_graph_compute(sched, g.graph) == GGML_STATUS_SUCCESS;
        }
        if (own_buffer == nullptr) {
            own_buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
            if (own_buffer == nullptr) return false;
        }
        g.set_input();
        return ggml_backend_graph_compute(backend, g.graph) == GGML_STATUS_SUCCESS;
    }
};

// The large graph's output on a fresh back-end, without faults, and the allocations it makes (ggml
// makes some once per process, so the caller counts on a second call).
std::vector<float> unfaulted_output(Through through, long* allocations) {
    Computer c(through);
    Weights weights(c.backend);
    ggml_backend_buffer_t small_buffer = nullptr, large_buffer = nullptr;
    Graph small(weights, k_small), large(weights, k_large);
    std::vector<float> out;
    bool ok = c.compute(small, small_buffer);
    if (ok) {
        ShortMemory counting(0);
        ok = c.compute(large, large_buffer);
        *allocations = ShortMemory::seen();
    }
    if (ok) out = large.output();
    ggml_backend_buffer_free(small_buffer);
    ggml_backend_buffer_free(large_buffer);
    return out;
}

// Child exit codes.
enum Outcome { held = 0, threw = 10, refusal_unreported, nothing_refused, small_failed, not_reusable, wrong_values };

int run_case(Through through, long from, const std::vector<float>& expected) {
    Computer c(through);
    Weights weights(c.backend);
    ggml_backend_buffer_t small_buffer = nullptr, large_buffer = nullptr;
    Graph small(weights, k_small), large(weights, k_large);
    if (!c.compute(small, small_buffer)) return small_failed;
    bool ok = false;
    long seen = 0;
    try {
        ShortMemory short_memory(from);
        ok = c.compute(large, large_buffer);
        seen = ShortMemory::seen();
    } catch (...) {
        return threw;
    }
    if (seen < from) return nothing_refused;
    if (ok) return refusal_unreported;
    // With memory back, the same back-end and scheduler, the same graph.
    if (!c.compute(large, large_buffer)) return not_reusable;
    if (large.output() != expected) return wrong_values;
    ggml_backend_buffer_free(small_buffer);
    ggml_backend_buffer_free(large_buffer);
    return held;
}

std::string outcome_text(const transcribe::testkit::ChildResult& r) {
    using transcribe::testkit::ChildResult;
    if (r.end != ChildResult::Exited) return r.describe();
    switch (r.code) {
    case held: return {};
    case threw: return "an exception left ggml";
    case refusal_unreported: return "a refused allocation was not reported";
    case nothing_refused: return "nothing was refused";
    case small_failed: return "the small graph failed before any fault";
    case not_reusable: return "with memory back, the graph failed";
    case wrong_values: return "with memory back, the graph computed other values";
    default: return r.describe();
    }
}

TEST(GgmlRefusedAllocation, LeavesSchedulerAndBackEndUsableAndFreeable) {
    for (const Through through : {Through::scheduler, Through::backend}) {
        const char* name = through == Through::scheduler ? "scheduler" : "back-end";
        long allocations = 0;
        unfaulted_output(through, &allocations);
        const std::vector<float> expected = unfaulted_output(through, &allocations);
        ASSERT_FALSE(expected.empty()) << name << ": the unfaulted graph failed";
        // A compute buffer's record and the work buffer at least.
        EXPECT_GE(allocations, 2) << name;
        for (long from = 1; from <= allocations; ++from) {
            transcribe::testkit::ChildLimits limits;
            limits.wall_seconds = 30.0;
            const auto r = transcribe::testkit::run_forked([&] { return run_case(through, from, expected); }, limits);
            const std::string why = outcome_text(r);
            EXPECT_TRUE(why.empty()) << name << ", allocations " << from << " to " << allocations << " of "
                                     << allocations << " refused: " << why;
        }
    }
}

} // namespace
