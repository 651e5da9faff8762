/*
 * Checks the two repetition guards on token vectors made of five distinct tokens followed by
 * copies of one block. stop_on_repetition either leaves the vector untouched and answers false, or
 * keeps a single copy of the block, answers true and logs a warning.
 * trim_repetition_at_budget_stop follows the same pattern but fires on fewer copies.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "core_test_support.h"
#include "runtime/repetition_guard.h"

namespace {

using namespace transcribe;

// The prefix 900–904 is distinct from every block token, so a trimmed length of 5 plus the block
// size shows exactly one copy survived.
std::vector<int> text_then(const std::vector<int>& block, int copies) {
    std::vector<int> t{900, 901, 902, 903, 904};
    for (int i = 0; i < copies; ++i) t.insert(t.end(), block.begin(), block.end());
    return t;
}

// Tokens 1..n never repeat inside the block, so the only repetition is between copies.
std::vector<int> block_of(int n) {
    std::vector<int> b(static_cast<size_t>(n));
    std::iota(b.begin(), b.end(), 1);
    return b;
}

TEST(RepetitionGuard, StopNeedsEnoughCopiesOfTheBlock) {
    testkit::capture_log();
    struct Case {
        int block, copies;
        bool stops;
    };
    // Each pair sits on a threshold: one token needs 64 copies and two need 32; blocks of 8 or 24
    // need 8; blocks of 50 stop at 4 and not at 3.
    const Case cases[] = {
        {1, 63, false}, {1, 64, true}, {2, 31, false}, {2, 32, true}, {8, 7, false}, {8, 8, true},
        {24, 8, true},  {24, 7, false}, {50, 4, true}, {50, 3, false}, {64, 4, true}, {128, 4, true},
    };
    for (const Case& c : cases) {
        std::vector<int> t = text_then(block_of(c.block), c.copies);
        const size_t before = t.size();
        // Cleared per case so the logged check sees only this case's line.
        testkit::clear_log();
        EXPECT_EQ(stop_on_repetition(t, "lbl", TRANSCRIBE_LOG_LEVEL_WARN), c.stops) << c.block << "x" << c.copies;
        if (!c.stops) {
            EXPECT_EQ(t.size(), before);
            continue;
        }
        // For example, an 8-token block in 8 copies makes 69 tokens, trimmed to 13.
        EXPECT_EQ(t.size(), 5u + size_t(c.block)) << "one copy of the block stays";
        const std::string line = "lbl: output began repeating a " + std::to_string(c.block) +
                                 "-token block; decode stopped with the repeats dropped (" +
                                 std::to_string(5 + c.block) + " tokens kept). The transcript may be incomplete.";
        EXPECT_TRUE(testkit::logged(line, TRANSCRIBE_LOG_LEVEL_WARN)) << line;
    }
}

TEST(RepetitionGuard, BudgetTrimNeedsFewerCopies) {
    testkit::capture_log();
    struct Case {
        int block, copies;
        bool trims;
    };
    // The budget trim needs fewer copies: 32 of one token, or 3 of an 11-token block.
    const Case cases[] = {{1, 31, false}, {1, 32, true}, {11, 3, true}, {11, 2, false}, {256, 3, true}};
    for (const Case& c : cases) {
        std::vector<int> t = text_then(block_of(c.block), c.copies);
        const size_t before = t.size();
        testkit::clear_log();
        trim_repetition_at_budget_stop(t, "lbl", TRANSCRIBE_LOG_LEVEL_WARN);
        if (!c.trims) {
            EXPECT_EQ(t.size(), before) << c.block << "x" << c.copies;
            continue;
        }
        EXPECT_EQ(t.size(), 5u + size_t(c.block));
        // The logged count is what was removed: for 11 × 3, 38 − 16 = 22 tokens.
        EXPECT_TRUE(testkit::logged("lbl: dropped " + std::to_string(before - t.size()) + " tokens of a repeating " +
                                 std::to_string(c.block) + "-token block at the budget stop"));
    }
}

} // namespace
