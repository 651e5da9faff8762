// The allowed-back-end mask is read once per process, so this check has a binary of its own
// and sets the variable before anything consults the filter.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/backend_kind.h"
#include "backend/device_registry.h"
#include "log_lines.h"
#include "scoped_env.h"

namespace transcribe {
namespace {

TEST(BackendsFromEnvironment, MaskIsReadOnceAndFiltersRegistries) {
    ::setenv("TRANSCRIBE_BACKENDS", "metal,bogus", 1);
    testkit::clear_log();
    EXPECT_FALSE(backend_reg_filter("hip"));
    EXPECT_TRUE(testkit::logged("TRANSCRIBE_BACKENDS='metal,bogus': unknown backend name(s) ignored; it now allows: cpu,metal", 3));
    EXPECT_TRUE(testkit::logged("backend 'hip' not registered: excluded by allowed-backend mask", 4));
    EXPECT_TRUE(backend_reg_filter("BLAS"));
    EXPECT_TRUE(backend_reg_filter("Metal"));
    EXPECT_FALSE(backend_reg_filter(nullptr));
    EXPECT_TRUE(testkit::logged("backend '(null)' not registered", 4));

    ::setenv("TRANSCRIBE_BACKENDS", "all", 1); // too late: read once
    EXPECT_FALSE(backend_reg_filter("CUDA"));

    BackendPlan plan;
    ASSERT_EQ(load_common::init_backends(0, nullptr, "fam", plan), 0);
    EXPECT_EQ(plan.kind, BackendKind::cpu);
    release_backend_plan(plan);
}

// The CPU stand-in for a GPU belongs to the test binaries that link it, never to the library: with
// its switch on, a library without it still finds no Metal device (the mask above admits Metal).
TEST(BackendsFromEnvironment, LibraryHasNoCpuStandInForAGpu) {
    testkit::ScopedEnv env("TRANSCRIBE_TEST_CPU_AS_GPU", "metal");
    set_device_registry(nullptr);
    for (const DeviceEntry& d : device_registry().devices()) EXPECT_EQ(d.type, GGML_BACKEND_DEVICE_TYPE_CPU) << d.name;
    BackendPlan plan;
    EXPECT_EQ(load_common::init_backends(2, nullptr, "fam", plan), 8);
    release_backend_plan(plan);
    set_device_registry(nullptr);
}

} // namespace
} // namespace transcribe
