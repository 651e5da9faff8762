#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/causal_lm_step_loop.h"
#include "graph_harness.h"
#include "successor_step_graph.h"

namespace transcribe::causal_lm {
namespace {

constexpr int kVocab = 8, kEos = 0, kBatch = 3, kMaxKv = 6;

// A scripted session and repetition guard.
class ScriptedHost : public StepLoopHost {
public:
    int abort_at_call = -1;    // abort_requested() returns true on this call (0-based)
    size_t repeat_at_size = 0; // stop_on_repetition() is true once a list reaches this size
    int calls = 0, trims = 0;
    bool aborted = false;
    StepThreads* threads = nullptr;
    StepThreads* step_threads() override { return threads; }
    bool abort_requested() override { return calls++ == abort_at_call; }
    void mark_aborted() override { aborted = true; }
    bool stop_on_repetition(std::vector<int>& tokens, const char* label, transcribe_log_level level) override {
        EXPECT_STREQ(label, "batched decode");
        EXPECT_EQ(level, TRANSCRIBE_LOG_LEVEL_WARN);
        return repeat_at_size && tokens.size() >= repeat_at_size;
    }
    void trim_repetition_at_budget_stop(std::vector<int>& tokens, const char* label, transcribe_log_level) override {
        EXPECT_STREQ(label, "batched decode");
        ++trims;
    }
};

// t -> t + 1, and 4 -> the end token.
std::vector<int> successors() {
    std::vector<int> next(kVocab);
    for (int t = 0; t < kVocab; ++t)
        next[static_cast<size_t>(t)] = t == 4 ? kEos : (t + 1) % kVocab;
    return next;
}

class BatchedStepLoop : public testing::Test {
protected:
    blocks_test::Harness h;
    blocks_test::SuccessorStepGraph graph{h, successors(), kBatch, kMaxKv};
    ggml_backend_sched_t sched = graph.sched;
    const StepBatchedIO& io = graph.io;
};

TEST_F(BatchedStepLoop, SlotsStopOnEndTokenBudgetRepetitionAndCacheEnd) {
    struct Case {
        const char* what;
        int max_new;
        size_t repeat_at;
        std::vector<int32_t> first, n_past;
        std::vector<std::vector<int>> want_tokens;
        std::vector<uint8_t> want_reasons;
        int want_trims;
    };
    const Case cases[] = {
        // slot 0 runs to the end token (kept), slot 1 starts on it and never runs, slot 2 is inactive
        {"end token", 10, 0, {2, kEos, 1}, {1, 1, 1}, {{3, 4, kEos}, {}, {}}, {0, 0, 0}, 0},
        {"budget", 2, 0, {2, kEos, 1}, {1, 1, 1}, {{3, 4}, {}, {}}, {1, 0, 0}, 1},
        {"repetition", 10, 2, {2, kEos, 1}, {1, 1, 1}, {{3, 4}, {}, {}}, {2, 0, 0}, 0},
        // the cache ends before the end token: rows 4 and 5 are the last ones
        {"cache end", 10, 0, {1, kEos, 1}, {4, 1, 1}, {{2, 3}, {}, {}}, {1, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        ScriptedHost host;
        host.repeat_at_size = c.repeat_at;
        StepBatchedState state{{1, 1, 0}, c.first, c.n_past};
        std::vector<std::vector<int>> tokens(kBatch);
        std::vector<uint8_t> reasons{9, 9, 9};
        StepLoopStats stats;
        EXPECT_EQ(
            run_batched_step_loop(host, sched, io, kBatch, kMaxKv, kEos, c.max_new, state, tokens, &stats, &reasons),
            TRANSCRIBE_STATUS_OK)
            << c.what;
        EXPECT_EQ(tokens, c.want_tokens) << c.what;
        EXPECT_EQ(reasons, c.want_reasons) << c.what;
        EXPECT_EQ(host.trims, c.want_trims) << c.what;
        EXPECT_EQ(stats.n_steps, static_cast<int>(c.want_tokens[0].size())) << c.what;
    }
}

// With a thread chooser the steps run on the counts it gives (the first on the session's four, the
// second on one, to learn which is faster) and decode the same tokens.
TEST_F(BatchedStepLoop, StepsRunOnTheChosenThreadCount) {
    ScriptedHost host;
    StepThreads threads;
    threads.reset(4);
    host.threads = &threads;
    StepBatchedState state{{1, 1, 0}, {2, kEos, 1}, {1, 1, 1}};
    std::vector<std::vector<int>> tokens(kBatch);
    StepLoopStats stats;
    ASSERT_EQ(run_batched_step_loop(host, sched, io, kBatch, kMaxKv, kEos, 2, state, tokens, &stats, nullptr),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tokens[0], (std::vector<int>{3, 4}));
    EXPECT_EQ(stats.n_steps, 2);
    EXPECT_EQ(threads.last(), 1);
}

TEST_F(BatchedStepLoop, MaskOpensOneColumnPerStep) {
    ScriptedHost host;
    StepBatchedState state{{1, 0, 0}, {2, 1, 1}, {1, 1, 1}};
    std::vector<std::vector<int>> tokens(kBatch);
    ASSERT_EQ(run_batched_step_loop(host, sched, io, kBatch, kMaxKv, kEos, 10, state, tokens, nullptr, nullptr),
              TRANSCRIBE_STATUS_OK);
    // Last step: slot 0 wrote row 3 and saw columns 0..3; inactive slots see nothing.
    const std::vector<float> mask = h.read(io.mask);
    for (int col = 0; col < kMaxKv; ++col) {
        EXPECT_EQ(mask[static_cast<size_t>(col)] == 0.0f, col <= 3) << col;
        EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(kMaxKv + col)]));
    }
}

TEST_F(BatchedStepLoop, AbortStopsBeforeTheNextStepAndLeavesOutputsAlone) {
    ScriptedHost host;
    host.abort_at_call = 1;
    StepBatchedState state{{1, 0, 0}, {2, 1, 1}, {1, 1, 1}};
    std::vector<std::vector<int>> tokens(kBatch);
    std::vector<uint8_t> reasons{9, 9, 9};
    StepLoopStats stats{-1, -1};
    EXPECT_EQ(run_batched_step_loop(host, sched, io, kBatch, kMaxKv, kEos, 10, state, tokens, &stats, &reasons),
              TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(host.aborted);
    EXPECT_EQ(tokens[0], std::vector<int>{3});
    EXPECT_EQ(reasons, (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(stats.n_steps, -1);
}

} // namespace
} // namespace transcribe::causal_lm
