#include <gtest/gtest.h>

#include "backend/backend_teardown.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "log_lines.h"
#include "scoped_env.h"

namespace transcribe {
namespace {

size_t count_lines(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : testkit::captured_log()) n += l.text.find(needle) != std::string::npos;
    return n;
}

struct Graph {
    explicit Graph(int64_t n) {
        ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(p);
        ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_input(a);
        ggml_tensor* b = ggml_scale(ctx, ggml_sqr(ctx, a), 2.0f);
        ggml_set_output(b);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, b);
    }
    ~Graph() { ggml_free(ctx); }
    ggml_context* ctx;
    ggml_cgraph* graph;
};

TEST(SchedulerLog, LogsSizesOnFirstAllocationAndOnChange) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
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
    EXPECT_TRUE(testkit::logged("MB (extent 1000000)", 4));

    safe_sched_free(sched);
    sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    {
        Graph g(1000);
        ASSERT_TRUE(alloc_sched_graph(sched, g.graph, "fam", 7, -1));
    }
    EXPECT_EQ(count_lines("fam@7: sched buffer CPU -> "), 2u);
    ggml_context* none = nullptr;
    release_compute_scratch(sched, none);
    EXPECT_EQ(sched, nullptr);
    safe_backend_free(cpu);
}

TEST(Teardown, NullHandlesAndInjectedFaultsAreContained) {
    ggml_backend_sched_t sched = nullptr;
    ggml_context* ctx = nullptr;
    testkit::clear_log();
    release_compute_scratch(sched, ctx);
    safe_backend_free(nullptr);
    safe_buffer_free(nullptr);
    EXPECT_TRUE(testkit::captured_log().empty());

    {
        testkit::ScopedEnv empty("TRANSCRIBE_TEST_TEARDOWN_THROW", "");
        safe_backend_free(ggml_backend_cpu_init());
        EXPECT_TRUE(testkit::captured_log().empty());
    }
    // Any value that is set and not empty injects the fault, "0" as well as "1".
    for (const char* value : {"1", "0"}) {
        testkit::ScopedEnv env("TRANSCRIBE_TEST_TEARDOWN_THROW", value);
        testkit::clear_log();
        safe_backend_free(ggml_backend_cpu_init());
        EXPECT_TRUE(testkit::logged("ggml_backend_free threw during teardown (contained; resource may leak): "
                                 "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection",
                                 2))
            << value;
    }
    testkit::ScopedEnv env("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    ggml_init_params p{1024, nullptr, false};
    ctx = ggml_init(p);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        testkit::ScopedEnv off("TRANSCRIBE_TEST_TEARDOWN_THROW", nullptr);
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    }
    release_compute_scratch(sched, ctx);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(testkit::logged("ggml_backend_sched_free threw during teardown", 2));
    safe_backend_free(cpu);
}

TEST(FlashOverrides, ForceWinsOverNoFlash) {
    struct Case {
        const char* no_flash;
        const char* force;
        bool in;
        bool out;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, true}, {"1", nullptr, true, false}, {"0", nullptr, true, true},
        {nullptr, "1", false, true},    {"1", "1", true, true},      {"", "0", false, false},
    };
    for (const auto& c : cases) {
        testkit::ScopedEnv a("TRANSCRIBE_NO_FLASH", c.no_flash);
        testkit::ScopedEnv b("TRANSCRIBE_FORCE_FLASH", c.force);
        bool x = c.in, y = c.in;
        flash::apply_env_overrides(x, y);
        EXPECT_EQ(x, c.out);
        EXPECT_EQ(y, c.out);
    }
}

} // namespace
} // namespace transcribe
