// A thread pool whose own memory is refused: ggml answers without it and a session computes on its
// caller alone. This binary is linked with --wrap=ggml_aligned_malloc, so the allocations ggml's CPU
// code asks of ggml's base (a pool and its workers' states among them) go through
// __wrap_ggml_aligned_malloc below, which refuses one of those a pool's start makes, as a process
// out of memory sees it; and with --wrap=ggml_threadpool_new, through which the library starts its
// pools, to tell a pool's start. Each case runs in a child process of its own: a crash costs that
// case, not the binary.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "role_run.h"
#include "runtime/cpu_load.h"
#include "runtime/cpus/allowed_cpus.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace {

// Which aligned allocation of each pool start is refused (0: the pool, 1: its workers' states);
// -1 for none.
std::atomic<int> g_refuse{-1};
std::atomic<int> g_refused{0};
// Aligned allocations of the pool start under way on this thread; -1 outside one.
thread_local int t_allocs = -1;

// Makes `body`'s aligned allocations count as a pool start's.
template <typename F> auto as_pool_start(F body) {
    t_allocs = 0;
    auto result = body();
    t_allocs = -1;
    return result;
}

} // namespace

extern "C" void* __real_ggml_aligned_malloc(size_t size);
extern "C" ggml_threadpool* __real_ggml_threadpool_new(ggml_threadpool_params* params);

extern "C" void* __wrap_ggml_aligned_malloc(size_t size) {
    if (t_allocs >= 0 && t_allocs++ == g_refuse.load()) {
        ++g_refused;
        return nullptr;
    }
    return __real_ggml_aligned_malloc(size);
}

extern "C" ggml_threadpool* __wrap_ggml_threadpool_new(ggml_threadpool_params* params) {
    return as_pool_start([&] { return __real_ggml_threadpool_new(params); });
}

namespace {

using transcribe::testkit::ChildLimits;
using transcribe::testkit::ChildResult;
using transcribe::testkit::Transcript;

constexpr const char* k_sentence = "the caller computes alone";

const struct Refusal {
    int allocation;
    const char* name;
} k_refusals[] = {{0, "the pool"}, {1, "its workers' states"}};

ChildResult in_child(const std::function<int()>& body) {
    ChildLimits limits;
    limits.wall_seconds = 20.0;
    return transcribe::testkit::run_forked(body, limits);
}

// A graph with no pool of its own gets a disposable one from ggml_graph_compute: with its memory
// refused, the computation fails as out of memory, and the next one, given memory, computes right.
TEST(PoolAllocFailure, AGraphWhoseDisposablePoolCannotBeAllocatedFailsAsOutOfMemory) {
    for (const Refusal& refusal : k_refusals) {
        const ChildResult r = in_child([&] {
            ggml_context* ctx = ggml_init({size_t(1) << 20, nullptr, false});
            ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 32);
            ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4);
            for (int i = 0; i < 32 * 32; ++i) ggml_set_f32_1d(a, i, float(i % 5));
            ggml_set_f32(b, 1.0f);
            ggml_tensor* sums = ggml_mul_mat(ctx, a, b); // every column holds the row sums of a
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, sums);
            ggml_cplan plan = ggml_graph_plan(graph, 2, nullptr);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            g_refuse = refusal.allocation;
            const ggml_status refused = as_pool_start([&] { return ggml_graph_compute(graph, &plan); });
            if (refused != GGML_STATUS_ALLOC_FAILED || g_refused != 1) return 1;
            ggml_set_f32(sums, -1.0f);
            if (ggml_graph_compute(graph, &plan) != GGML_STATUS_SUCCESS) return 2;
            for (int row = 0; row < 32; ++row) {
                float sum = 0;
                for (int k = 0; k < 32; ++k) sum += float((row * 32 + k) % 5);
                for (int col = 0; col < 4; ++col)
                    if (ggml_get_f32_1d(sums, col * 32 + row) != sum) return 3;
            }
            ggml_free(ctx);
            return 0;
        });
        EXPECT_EQ(r.end, ChildResult::Exited) << refusal.name << " refused: " << r.describe();
        EXPECT_EQ(r.code, 0) << refusal.name << " refused; 1: not an allocation failure, 2: the next compute "
                                "failed, 3: a wrong sum";
    }
}

// A whisper model of the smallest dimensions that says k_sentence whatever it hears.
const std::string& sentence_model() { return transcribe::testkit::sentence_whisper(WHISPER_TOOL, k_sentence); }

Transcript transcribe_on(transcribe_model* model, int n_threads) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    return transcribe::testkit::transcribe_one_second(model, n_threads, &rp);
}

// A session of several threads whose pool cannot be allocated runs on its caller alone: it answers
// what a one-thread session does, and its free returns.
TEST(PoolAllocFailure, ASessionWhosePoolCannotBeAllocatedComputesOnItsCaller) {
    const int n_threads = std::min(4, transcribe::allowed_cpus());
    if (n_threads < 2) GTEST_SKIP() << "one CPU: a session makes no pool";
    ASSERT_FALSE(sentence_model().empty()) << "the whisper writer failed";
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(sentence_model().c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    const Transcript one_thread = transcribe_on(model, 1);
    transcribe_model_free(model);
    ASSERT_EQ(one_thread.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(one_thread.text, k_sentence);
    for (const Refusal& refusal : k_refusals) {
        const ChildResult r = in_child([&] {
            // The session must ask ggml for its pool, whatever the machine's load.
            transcribe::seam::set_busy_cpus(0);
            transcribe_model* m = nullptr;
            if (transcribe_model_load_file(sentence_model().c_str(), nullptr, &m) != TRANSCRIBE_STATUS_OK) return 1;
            g_refuse = refusal.allocation;
            const Transcript got = transcribe_on(m, n_threads);
            transcribe_model_free(m);
            if (g_refused == 0) return 2;
            if (got.status != TRANSCRIBE_STATUS_OK) return 3;
            return got == one_thread ? 0 : 4;
        });
        EXPECT_EQ(r.end, ChildResult::Exited) << refusal.name << " refused: " << r.describe();
        EXPECT_EQ(r.code, 0) << refusal.name << " refused; 1: the model did not load, 2: nothing was refused, "
                                "3: the run's status was not OK, 4: not the one-thread text";
    }
}

} // namespace
#endif
