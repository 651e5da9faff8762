/*
 * Checks that the teardown helpers accept null handles without logging, and that a fault injected
 * through `TRANSCRIBE_TEST_TEARDOWN_THROW` during a free is caught and logged rather than passed
 * on. The variable is read per call: unset or empty means no fault, and any other value injects
 * one. `release_compute_scratch` frees the scheduler and the context together and still sets the
 * context to null when the scheduler free throws.
 */
#include <gtest/gtest.h>

#include "backend/backend_teardown.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "log_lines.h"
#include "scoped_env.h"

namespace transcribe {
namespace {

TEST(Teardown, NullHandlesAndInjectedFaultsAreContained) {
    ggml_backend_sched_t sched = nullptr;
    ggml_context* ctx = nullptr;
    testkit::clear_log();
    release_compute_scratch(sched, ctx);
    safe_backend_free(nullptr);
    safe_buffer_free(nullptr);
    EXPECT_TRUE(testkit::captured_log().empty());

    {
        // Set but empty does not inject, so the free is silent.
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
    // The fault stays on for the rest of the test, including the final `safe_backend_free`.
    testkit::ScopedEnv env("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    ggml_init_params p{1024, nullptr, false};
    ctx = ggml_init(p);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        // The variable is unset only while the scheduler is built, and the outer value "1" comes
        // back when this scope ends.
        testkit::ScopedEnv off("TRANSCRIBE_TEST_TEARDOWN_THROW", nullptr);
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    }
    release_compute_scratch(sched, ctx);
    // The context is released and nulled even though the scheduler free threw first.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(testkit::logged("ggml_backend_sched_free threw during teardown", 2));
    safe_backend_free(cpu);
}

} // namespace
} // namespace transcribe
