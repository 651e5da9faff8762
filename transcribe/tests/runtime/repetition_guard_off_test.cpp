#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/repetition_guard.h"

namespace {

// The switch is read once per process; this binary's only test sets it first.
TEST(RepetitionGuardOff, BothFunctionsDoNothing) {
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    ASSERT_FALSE(transcribe::repetition_guard_enabled());
    std::vector<int> t(300, 7);
    EXPECT_FALSE(transcribe::stop_on_repetition(t, "lbl", TRANSCRIBE_LOG_LEVEL_WARN));
    transcribe::trim_repetition_at_budget_stop(t, "lbl", TRANSCRIBE_LOG_LEVEL_WARN);
    EXPECT_EQ(t.size(), 300u);
}

} // namespace
