// The allowed-back-end mask is read once per process, so this check has a binary of its own
// and sets the variable before anything consults the filter.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/backend_kind.h"
#include "log_lines.h"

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

} // namespace
} // namespace transcribe
