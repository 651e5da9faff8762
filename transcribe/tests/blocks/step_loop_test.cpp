#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/causal_lm_step_loop.h"
#include "graph_harness.h"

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

// A step graph whose arg-max follows a fixed successor table: t -> t + 1, 4 -> end token.
class BatchedStepLoop : public testing::Test {
protected:
    void SetUp() override {
        std::vector<float> table(kVocab * kVocab, 0.0f);
        for (int t = 0; t < kVocab; ++t)
            table[static_cast<size_t>(t * kVocab + (t == 4 ? kEos : (t + 1) % kVocab))] = 1;
        ggml_tensor* logits_table = h.tensor("", {kVocab, kVocab}, table);
        io.tokens = h.zeros({kBatch}, GGML_TYPE_I32);
        io.positions = h.zeros({kBatch}, GGML_TYPE_I32);
        io.kv_rows = h.zeros({kBatch}, GGML_TYPE_I64);
        io.mask = h.zeros({kMaxKv, kBatch}, GGML_TYPE_F16);
        h.upload();
        ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        io.graph = ggml_new_graph(ctx);
        io.out_tokens = ggml_argmax(ctx, ggml_get_rows(ctx, logits_table, io.tokens));
        ggml_set_output(io.out_tokens);
        ggml_build_forward_expand(io.graph, io.out_tokens);
        ggml_backend_t b = h.backend();
        sched = ggml_backend_sched_new(&b, nullptr, 1, 1024, false, false);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, io.graph));
    }
    void TearDown() override {
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }

    blocks_test::Harness h;
    ggml_context* ctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    StepBatchedIO io;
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
