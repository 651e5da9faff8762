// ggml's scheduler, graph allocator and CPU back-end when memory runs short (the allocator and
// back-end part of cmake/patches/ggml-resource-failures.patch). After a smaller graph, a graph is
// allocated and computed on a scheduler, or computed on a CPU back-end, while the K-th C++
// allocation and every later one are refused (for every K the computation makes), or a graph larger
// than the address space is asked for, whose buffer data ggml_aligned_malloc cannot have. No
// exception may leave ggml, a refusal must come back as a failure (false from the reservation or
// the allocation, GGML_STATUS_ALLOC_FAILED from the computation), the scheduler's buffer sizes can
// be asked for and name no buffer it lost, and the scheduler or back-end can be freed at once, or
// with memory back compute the graph as a fresh one does and then be freed. Without the patch,
// ggml's buffer records and the CPU back-end's work buffer were made with a throwing new after the
// buffers they replace had been freed.
//
// A scheduler over two back-ends on the CPU buffer type (as ggml's BLAS back-end beside the CPU's)
// has one graph-allocator slot per back-end, and the slots share one buffer because they share the
// buffer type, whichever back-end the nodes go to. The patch's third version freed that buffer and
// forgot it in the slot whose larger buffer was refused only: asking the other slot's size read
// freed memory, and freeing the scheduler freed the buffer again.
//
// ggml_backend_cpu_init made its back-end's record with a throwing new after its context: a refused
// record lost the context. Refused calls must leave as many live C++ allocations as they found.
//
// This binary replaces operator new (every form: the throwing ones throw std::bad_alloc, the
// nothrow ones return null) and operator delete, to count live allocations. Each scheduler or
// back-end case runs in a child process of its own, as a fault there ends the process or corrupts
// its heap.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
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
std::atomic<long> g_live{0}; // allocations operator new made and operator delete has not freed
// Set in a case's child process: what operator delete frees is overwritten and never handed back,
// so a buffer's record read after it was freed shows a size no buffer has, whatever else the
// process allocates meanwhile.
std::atomic<bool> g_quarantine{false};
constexpr unsigned char k_freed_byte = 0xA5;

bool refuse_now() {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    return ++g_seen >= g_from.load(std::memory_order_relaxed) && g_from > 0;
}

// GCC takes free() inside operator delete for a mismatch; refusing_new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void forget(void* p) {
    if (p == nullptr) return;
    --g_live;
    if (g_quarantine.load(std::memory_order_relaxed)) {
        std::memset(p, k_freed_byte, malloc_usable_size(p));
        return;
    }
    std::free(p);
}
#pragma GCC diagnostic pop

} // namespace

bool transcribe::testkit::refuse_allocation(std::size_t) {
    if (refuse_now()) return true;
    ++g_live;
    return false;
}

// refusing_new's allocations are freed with free(); the runtime's array and nothrow forms of
// operator delete come here.
void operator delete(void* p) noexcept { forget(p); }
void operator delete(void* p, std::size_t) noexcept { forget(p); }
void operator delete(void* p, std::align_val_t) noexcept { forget(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { forget(p); }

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

struct BeyondMemory {};

// out = (w x)^2 / 2 for an input of `columns`: a product whose F16 conversion of x takes work
// buffer in proportion to the columns, and an intermediate the allocator places. Or out = x / 2 for
// an x of 2^46 floats, whose buffer no process here can have.
struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    ggml_tensor* out = nullptr;
    std::vector<float> input; // made here: only ggml allocates while memory is short
    Graph(const Weights& weights, int64_t columns) : input(size_t(k_width * columns)) {
        for (size_t i = 0; i < input.size(); ++i) input[i] = float(int(i % 23) - 11) / 8.0f;
        start();
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k_width, columns);
        ggml_set_input(x);
        finish(ggml_scale(ctx, ggml_sqr(ctx, ggml_mul_mat(ctx, weights.w, x)), 0.5f));
    }
    explicit Graph(BeyondMemory) {
        start();
        x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t(1) << 46);
        ggml_set_input(x);
        finish(ggml_scale(ctx, x, 0.5f));
    }
    ~Graph() { ggml_free(ctx); }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    // Only a graph whose buffer was had is computed, so one beyond memory has no input to set.
    void set_input() const {
        if (!input.empty()) ggml_backend_tensor_set(x, input.data(), 0, ggml_nbytes(x));
    }
    std::vector<float> output() const {
        std::vector<float> values(size_t(ggml_nelements(out)));
        ggml_backend_tensor_get(out, values.data(), 0, ggml_nbytes(out));
        return values;
    }

private:
    void start() { ctx = ggml_init({ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true}); }
    void finish(ggml_tensor* result) {
        out = result;
        ggml_set_output(out);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
    }
};

// What ggml is asked to do: through a scheduler (reserve, allocate, compute, as the library does),
// over one CPU back-end or over two that share the CPU buffer type, or on a back-end whose graph has
// its own buffer.
enum class Through { scheduler, shared_scheduler, backend };

const char* through_name(Through t) {
    switch (t) {
    case Through::scheduler: return "scheduler";
    case Through::shared_scheduler: return "scheduler over two CPU back-ends";
    case Through::backend: return "back-end";
    }
    return "?";
}

struct Computer {
    std::vector<ggml_backend_t> backends;
    ggml_backend_sched_t sched = nullptr;
    Through through;
    explicit Computer(Through t) : through(t) {
        backends.resize(through == Through::shared_scheduler ? 2 : 1);
        for (ggml_backend_t& b : backends) {
            b = ggml_backend_cpu_init();
            ggml_backend_cpu_set_n_threads(b, 1);
        }
        if (through != Through::backend)
            sched = ggml_backend_sched_new(backends.data(), nullptr, int(backends.size()), 64, false, true);
    }
    ~Computer() {
        ggml_backend_sched_free(sched);
        for (ggml_backend_t b : backends) ggml_backend_free(b);
    }
    Computer(const Computer&) = delete;
    Computer& operator=(const Computer&) = delete;
    ggml_backend_t backend() const { return backends.front(); }
    // False when ggml reported a failure.
    bool compute(const Graph& g, ggml_backend_buffer_t& own_buffer) const {
        if (sched != nullptr) {
            ggml_backend_sched_reset(sched);
            if (!ggml_backend_sched_reserve(sched, g.graph)) return false;
            if (!ggml_backend_sched_alloc_graph(sched, g.graph)) return false;
            g.set_input();
            return ggml_backend_sched_graph_compute(sched, g.graph) == GGML_STATUS_SUCCESS;
        }
        if (own_buffer == nullptr) {
            own_buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend());
            if (own_buffer == nullptr) return false;
        }
        g.set_input();
        return ggml_backend_graph_compute(backend(), g.graph) == GGML_STATUS_SUCCESS;
    }
    // The scheduler's compute buffers, as it reports them back-end by back-end (none without one).
    // Back-ends on one buffer type share a buffer, which only the first of them reports.
    std::vector<size_t> buffer_bytes() const {
        std::vector<size_t> sizes;
        if (sched != nullptr)
            for (ggml_backend_t b : backends) sizes.push_back(ggml_backend_sched_get_buffer_size(sched, b));
        return sizes;
    }
};

struct Unfaulted {
    std::vector<float> output;
    long allocations = 0;
    size_t small_buffer_bytes = 0; // the scheduler's, for the small graph
    size_t buffer_bytes = 0;       // and for the large one
};

// The large graph on a fresh back-end, without faults: its output, the allocations it makes (ggml
// makes some once per process, so the caller counts on a second call) and the buffer it takes.
Unfaulted unfaulted(Through through) {
    Computer c(through);
    Weights weights(c.backend());
    ggml_backend_buffer_t small_buffer = nullptr, large_buffer = nullptr;
    Graph small(weights, k_small), large(weights, k_large);
    Unfaulted u;
    bool ok = c.compute(small, small_buffer);
    if (ok) {
        u.small_buffer_bytes = through == Through::backend ? 0 : c.buffer_bytes().front();
        ShortMemory counting(0);
        ok = c.compute(large, large_buffer);
        u.allocations = ShortMemory::seen();
    }
    if (ok) {
        u.output = large.output();
        u.buffer_bytes = through == Through::backend ? 0 : c.buffer_bytes().front();
    }
    ggml_backend_buffer_free(small_buffer);
    ggml_backend_buffer_free(large_buffer);
    return u;
}

// What is refused: the C++ allocations from the K-th on (a buffer's record among them), or the
// data of a buffer larger than the address space (ggml_aligned_malloc, not operator new).
enum class Refused { allocations, buffer_data };
// After the refusal: the large graph with memory back, then free; or free at once.
enum class Then { reuse, free };

// Child exit codes.
enum Outcome {
    held = 0,
    threw = 10,
    refusal_unreported,
    nothing_refused,
    small_failed,
    lost_buffer_reported,
    shared_buffer_reported,
    not_reusable,
    wrong_values
};

int run_case(Through through, Refused refused, Then then, long from, const Unfaulted& expected) {
    g_quarantine = true;
    Computer c(through);
    Weights weights(c.backend());
    ggml_backend_buffer_t small_buffer = nullptr, large_buffer = nullptr, beyond_buffer = nullptr;
    Graph small(weights, k_small), large(weights, k_large);
    std::optional<Graph> beyond;
    if (refused == Refused::buffer_data) beyond.emplace(BeyondMemory{});
    const Graph& asked = refused == Refused::buffer_data ? *beyond : large;
    if (!c.compute(small, small_buffer)) return small_failed;
    bool ok = false;
    long seen = 0;
    try {
        ShortMemory short_memory(refused == Refused::allocations ? from : 0);
        ok = c.compute(asked, refused == Refused::buffer_data ? beyond_buffer : large_buffer);
        seen = ShortMemory::seen();
    } catch (...) {
        return threw;
    }
    if (refused == Refused::allocations && seen < from) return nothing_refused;
    if (ok) return refusal_unreported;
    // Every back-end's slot is asked: one naming a freed buffer reads it. Its record, overwritten
    // on deletion, reports a size no buffer has; the graph allocator's list of a buffer's parts is
    // freed with free(), whose own bookkeeping then stands where the first part was named, and
    // reading through that faults, which this process reports as that same failure. The first
    // back-end's slot holds the small graph's buffer (refused before the reservation), the large
    // one's (after it), or none when the larger buffer itself was refused, and a buffer beyond
    // memory always is: every slot that shared the freed buffer then names none. The second
    // back-end's slot shares the first's buffer and reports nothing of its own.
    std::signal(SIGSEGV, [](int) { _exit(lost_buffer_reported); });
    std::signal(SIGBUS, [](int) { _exit(lost_buffer_reported); });
    const std::vector<size_t> sizes = c.buffer_bytes();
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGBUS, SIG_DFL);
    if (!sizes.empty()) {
        const size_t first = sizes.front();
        const bool live = refused == Refused::buffer_data
                              ? first == 0
                              : first == 0 || first == expected.small_buffer_bytes || first == expected.buffer_bytes;
        if (!live) return lost_buffer_reported;
        for (size_t i = 1; i < sizes.size(); ++i)
            if (sizes[i] != 0) return shared_buffer_reported;
    }
    if (then == Then::reuse) {
        // With memory back, the same back-end and scheduler, the same graph.
        if (!c.compute(large, large_buffer)) return not_reusable;
        if (large.output() != expected.output) return wrong_values;
    }
    ggml_backend_buffer_free(small_buffer);
    ggml_backend_buffer_free(large_buffer);
    return held; // the scheduler and back-ends are freed on the way out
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
    case lost_buffer_reported:
        return "after the refusal, asking the scheduler's buffer sizes read a freed buffer, or reported one that is "
               "neither the small graph's, the large one's nor none";
    case shared_buffer_reported: return "after the refusal, a slot that shares the first one's buffer reported a buffer";
    case not_reusable: return "with memory back, the graph failed";
    case wrong_values: return "with memory back, the graph computed other values";
    default: return r.describe();
    }
}

TEST(GgmlRefusedAllocation, LeavesSchedulerAndBackEndUsableAndFreeable) {
    for (const Through through : {Through::scheduler, Through::shared_scheduler, Through::backend}) {
        const char* name = through_name(through);
        unfaulted(through);
        const Unfaulted expected = unfaulted(through);
        ASSERT_FALSE(expected.output.empty()) << name << ": the unfaulted graph failed";
        const long allocations = expected.allocations;
        // A compute buffer's record and the work buffer at least.
        EXPECT_GE(allocations, 2) << name;
        for (const Refused refused : {Refused::allocations, Refused::buffer_data}) {
            const long last = refused == Refused::allocations ? allocations : 1;
            for (long from = 1; from <= last; ++from) {
                for (const Then then : {Then::reuse, Then::free}) {
                    transcribe::testkit::ChildLimits limits;
                    limits.wall_seconds = 30.0;
                    const auto r = transcribe::testkit::run_forked(
                        [&] { return run_case(through, refused, then, from, expected); }, limits);
                    const std::string why = outcome_text(r);
                    std::string what = refused == Refused::allocations
                                           ? "allocations " + std::to_string(from) + " to " +
                                                 std::to_string(allocations) + " of " + std::to_string(allocations)
                                           : std::string("a buffer beyond memory");
                    what += then == Then::reuse ? " refused, then the graph again" : " refused, then freed";
                    EXPECT_TRUE(why.empty()) << name << ", " << what << ": " << why;
                }
            }
        }
    }
}

// Each refusal inside ggml_backend_cpu_init (the context, the back-end's record) leaves the live
// allocations as they were: a context lost with the record is one more each time.
TEST(GgmlRefusedAllocation, CpuBackEndInitHoldsNothingOnRefusal) {
    // ggml_cpu_init's one-time work and the CPU device's registration are done by a first call.
    ggml_backend_free(ggml_backend_cpu_init());
    long allocations = 0;
    {
        ShortMemory counting(0);
        ggml_backend_t backend = ggml_backend_cpu_init();
        allocations = ShortMemory::seen();
        ggml_backend_free(backend);
    }
    ASSERT_GE(allocations, 2) << "the context and the back-end's record";
    for (long from = 1; from <= allocations; ++from) {
        constexpr int k_calls = 8;
        const long live_before = g_live;
        int refusals = 0;
        for (int call = 0; call < k_calls; ++call) {
            ggml_backend_t backend = nullptr;
            try {
                ShortMemory short_memory(from);
                backend = ggml_backend_cpu_init();
            } catch (const std::bad_alloc&) {
            }
            if (backend == nullptr) ++refusals;
            ggml_backend_free(backend);
        }
        const long live_after = g_live;
        EXPECT_EQ(refusals, k_calls) << "allocations " << from << " to " << allocations << " refused";
        EXPECT_EQ(live_after, live_before) << k_calls << " calls with allocations " << from << " to " << allocations
                                           << " of " << allocations << " refused";
    }
}

} // namespace
