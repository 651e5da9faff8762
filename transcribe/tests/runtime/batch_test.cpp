/*
 * Tests the helpers that run several utterances through one session. Serial loops keep one result
 * set per utterance, a shared encoder output is cut into per-utterance decodes, padded features
 * and masks are packed, and a batched encoder-decoder loop steps all rows together. BatchLoops and
 * StepLoop each create a fake ASR model and a session in SetUp and free them in TearDown. StepLoop
 * also builds a CPU back-end, a one-hot V×V table and a scheduler, so the step loop runs real
 * graphs. Its tests then check the mask widths the builder was asked for, the tokens per row, the
 * step count and each row's stop reason.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/batch.h"
#include "runtime/threads.h"
#include "core_test_support.h"
#include "fake_families.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using namespace transcribe;

class BatchLoops : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::capture_log();
        test::reset_fakes();
        model_ = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
        ASSERT_EQ(transcribe_session_init(model_, nullptr, &s_), TRANSCRIBE_STATUS_OK);
    }
    void TearDown() override {
        transcribe_session_free(s_);
        transcribe_model_free(model_);
    }
    test::FakeModel* model_ = nullptr;
    transcribe_session* s_ = nullptr;
};

// The null second sample is answered with INVALID_ARGUMENT and run is never called for it, so call
// 1 serves utterance 2 and returns OUTPUT_TRUNCATED. Utterance 1's set has empty text and zero
// decoder time: neither the session's "stale" text nor utterance 0's values leak into it. A
// truncated member sets the session's truncated flag, yet the batch still answers OK.
TEST_F(BatchLoops, SerialRunsKeepEachUtterancesOutcome) {
    const float a[4] = {0}, c[4] = {0};
    const float* samples[] = {a, nullptr, c};
    const int counts[] = {4, 4, 4};
    int call = 0;
    auto run = [&](const float*, int) {
        s_->has_result = true;
        s_->t_decoder_us = 5;
        if (call++ == 0) {
            s_->text = "first";
            return TRANSCRIBE_STATUS_OK;
        }
        s_->text = "cut";
        return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    };
    s_->text = "stale";
    ASSERT_EQ(run_batch_serial(s_, samples, counts, 3, run), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s_->result_sets.size(), 3u);
    EXPECT_EQ(s_->result_sets[0].text, "first");
    EXPECT_EQ(s_->result_sets[0].t_decoder_us, 5);
    EXPECT_EQ(s_->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s_->result_sets[1].text, "");
    EXPECT_EQ(s_->result_sets[1].t_decoder_us, 0);
    EXPECT_EQ(s_->result_sets[2].status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(s_->result_sets[2].text, "cut");
    EXPECT_TRUE(s_->truncated);

    // With zero utterances the loop still returns OK, and it clears a truncated flag left over
    // from before.
    s_->truncated = true;
    EXPECT_EQ(run_batch_serial(s_, samples, counts, 0, run), TRANSCRIBE_STATUS_OK);
    EXPECT_FALSE(s_->truncated);
}

// A member whose run throws answers as the entry answers a single run that throws (7 for memory,
// 8 for anything else) with no text of its own, its scratch released; the batch goes on.
TEST_F(BatchLoops, SerialRunsAnswerAThrowingUtteranceAloneAndGoOn) {
    const float a[4] = {0};
    const float* samples[] = {a, a, a, a};
    const int counts[] = {4, 4, 4, 4};
    int call = 0;
    std::vector<bool> scratch_at_start;
    // Records whether a compute context exists as each run starts. Runs 1 and 2 allocate one and
    // then throw, bad_alloc and runtime_error in turn.
    auto run = [&](const float*, int) {
        scratch_at_start.push_back(s_->compute_ctx != nullptr);
        s_->has_result = true;
        s_->text = "utterance " + std::to_string(call);
        switch (call++) {
        case 1:
            s_->compute_ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
            throw std::bad_alloc();
        case 2:
            s_->compute_ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
            throw std::runtime_error("a backend's own failure");
        default: return TRANSCRIBE_STATUS_OK;
        }
    };
    ASSERT_EQ(run_batch_serial(s_, samples, counts, 4, run), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s_->result_sets.size(), 4u);
    // Members 1 and 2 set their text before throwing, yet their sets hold empty text along with
    // OUT_OF_MEMORY and BACKEND_ERROR. Members 0 and 3 keep their own text.
    const transcribe_status expected[] = {TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                                          TRANSCRIBE_STATUS_BACKEND_ERROR, TRANSCRIBE_STATUS_OK};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s_->result_sets[i].status, expected[i]) << "utterance " << i;
        EXPECT_EQ(s_->result_sets[i].text, expected[i] == TRANSCRIBE_STATUS_OK ? "utterance " + std::to_string(i) : "")
            << "utterance " << i;
    }
    // Each run after one that threw began on released scratch.
    EXPECT_EQ(scratch_at_start, (std::vector<bool>{false, false, false, false}));
}

// A member's own stage answers for itself whether it returns its failure or throws it.
TEST(BatchMemberStage, AFailureReturnedOrThrownIsTheMembersStatus) {
    // member_stage passes a returned status through unchanged. It maps bad_alloc to OUT_OF_MEMORY
    // and any other exception, even a thrown int, to BACKEND_ERROR.
    testkit::capture_log();
    EXPECT_EQ(member_stage("test", [] { return TRANSCRIBE_STATUS_AUDIO_TOO_LONG; }), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(member_stage("test", []() -> transcribe_status { throw std::bad_alloc(); }),
              TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(member_stage("test", []() -> transcribe_status { throw std::runtime_error("a backend's"); }),
              TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_EQ(member_stage("test", []() -> transcribe_status { throw 1; }), TRANSCRIBE_STATUS_BACKEND_ERROR);
}

// Returns false on the first poll and true from the second on, counting polls in the int behind
// user.
bool abort_after_first(void* user) { return ++*static_cast<int*>(user) > 1; }

// The second poll aborts the batch, leaving one result set and setting the session's aborted flag.
// In the second half no callback is set, but a run that itself returns ABORTED also stops the
// batch after that member. That member's set records ABORTED.
TEST_F(BatchLoops, SerialRunsStopOnAbort) {
    const float a[4] = {0};
    const float* samples[] = {a, a, a};
    const int counts[] = {4, 4, 4};
    int polls = 0;
    s_->abort_callback = abort_after_first;
    s_->abort_user_data = &polls;
    EXPECT_EQ(run_batch_serial(s_, samples, counts, 3, [](const float*, int) { return TRANSCRIBE_STATUS_OK; }),
              TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(s_->aborted);
    EXPECT_EQ(s_->result_sets.size(), 1u);

    s_->abort_callback = nullptr;
    s_->result_sets.clear();
    EXPECT_EQ(run_batch_serial(s_, samples, counts, 3, [](const float*, int) { return TRANSCRIBE_STATUS_ABORTED; }),
              TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(s_->result_sets.size(), 1u);
    EXPECT_EQ(s_->result_sets[0].status, TRANSCRIBE_STATUS_ABORTED);
}

// Three members share 12 floats, so slice i starts 4*i floats in. The encoder time of 300 and
// front-end time of 30 are split evenly, giving 100 and 10 per member. Member 1's
// OUTPUT_REPETITION stays in its own set while the batch answers OK, and zero members also answer
// OK.
TEST_F(BatchLoops, SlicesShareTheEncoderAndFrontEndTimes) {
    std::vector<float> data(12);
    std::vector<const float*> seen;
    auto decode = [&](int i, const float* slice) {
        seen.push_back(slice);
        s_->text = std::to_string(i);
        s_->has_result = true;
        return i == 1 ? TRANSCRIBE_STATUS_OUTPUT_REPETITION : TRANSCRIBE_STATUS_OK;
    };
    ASSERT_EQ(decode_batch_slices(s_, 3, data.data(), 4, 300, 30, decode), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(seen, (std::vector<const float*>{data.data(), data.data() + 4, data.data() + 8}));
    ASSERT_EQ(s_->result_sets.size(), 3u);
    EXPECT_EQ(s_->result_sets[1].status, TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(s_->result_sets[2].text, "2");
    EXPECT_EQ(s_->result_sets[2].t_encoder_us, 100);
    EXPECT_EQ(s_->result_sets[2].t_frontend_us, 10);
    EXPECT_EQ(decode_batch_slices(s_, 0, data.data(), 4, 300, 30, decode), TRANSCRIBE_STATUS_OK);
}

// out is overwritten, so the earlier 42 is gone. Each utterance contributes every channel as a row
// padded to 3 frames. Utterance 0 becomes [1,2,0] [3,4,0] and utterance 1 becomes [5,6,7]
// [8,9,10].
TEST(BatchPacking, ChannelMajorFeaturesArePaddedPerUtterance) {
    std::vector<float> out{42.0f};
    // Two channels; utterance 0 has 2 frames, utterance 1 has 3.
    pack_pad_channel_major(out, {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}, {2, 3}, 2, 3);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}));
}

// The masks have rows of width 4 with lengths 2 and 4. In the keypad mask, row 0 holds 0 for
// frames under its length and -1e30 beyond it, while row 1 is all 0. The valid-frame mask holds 1
// inside each length and 0 beyond. The call with a null tensor must return without touching
// memory.
TEST(BatchPacking, MasksFollowEachRowsLength) {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    ggml_tensor* keypad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor* valid = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    fill_keypad_mask(keypad, {2, 4}, 4, 2);
    fill_valid_frame_mask(valid, {2, 4}, 4, 2);
    fill_keypad_mask(nullptr, {2}, 4, 1);
    std::vector<float> k(8), v(8);
    ggml_backend_tensor_get(keypad, k.data(), 0, 32);
    ggml_backend_tensor_get(valid, v.data(), 0, 32);
    uint32_t bits;
    std::memcpy(&bits, &k[2], 4);
    // Pins the exact bits of row 0's first masked keypad entry, not just its float value.
    EXPECT_EQ(bits, 0xF149F2CAu);
    EXPECT_EQ(k, (std::vector<float>{0, 0, -1e30f, -1e30f, 0, 0, 0, 0}));
    EXPECT_EQ(v, (std::vector<float>{1, 1, 0, 0, 1, 1, 1, 1}));
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// A toy decoder: the next token is a table lookup of the current one, computed by a real
// graph on the CPU back-end, so the loop's uploads, growth and stop rules are exercised.
class StepLoop : public ::testing::Test {
protected:
    // Vocabulary size. Tokens run from 0 to 511, and by default token t leads to t+1, with 511
    // wrapping to 0.
    static constexpr int V = 512;

    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        test::reset_fakes();
        model_ = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
        ASSERT_EQ(transcribe_session_init(model_, nullptr, &s_), TRANSCRIBE_STATUS_OK);
        cpu_ = ggml_backend_cpu_init();
        weights_ctx_ = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
        table_ = ggml_new_tensor_2d(weights_ctx_, GGML_TYPE_F32, V, V);
        weights_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, cpu_);
        sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 1024, false, true);
        ASSERT_EQ(configure_sched_n_threads(sched_, 1), 1);
        set_next([](int t) { return t + 1 < V ? t + 1 : 0; });
    }
    void TearDown() override {
        if (graph_ctx_) ggml_free(graph_ctx_);
        ggml_backend_sched_free(sched_);
        ggml_backend_buffer_free(weights_);
        ggml_free(weights_ctx_);
        ggml_backend_free(cpu_);
        transcribe_session_free(s_);
        transcribe_model_free(model_);
    }
    // Row i gets a single 1 in column next(i), so taking row i with get_rows and then argmax
    // yields next(i). For example, with the default rule row 7 holds its 1 in column 8.
    void set_next(const std::function<int(int)>& next) {
        std::vector<float> t(size_t(V) * V, 0.0f);
        for (int i = 0; i < V; ++i) t[size_t(i) * V + size_t(next(i))] = 1.0f;
        ggml_backend_tensor_set(table_, t.data(), 0, t.size() * sizeof(float));
    }
    // Records each mask width kv_len it is asked for, and returns OUT_OF_MEMORY at fail_build_at_.
    // The table lookup reads only token_ids. ggml_cont of the other three inputs is added to the
    // graph so that the scheduler allocates them and the loop's uploads have somewhere to go. The
    // scheduler is reset before each allocation, and the previous graph context is freed first.
    StepBuildFn builder(int n) {
        return [this, n](int kv_len, EncDecStepIO& io) {
            built_.push_back(kv_len);
            if (fail_build_at_ == kv_len) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            if (graph_ctx_) ggml_free(graph_ctx_);
            graph_ctx_ = ggml_init({ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true});
            io.token_ids = ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I32, n);
            io.pos_ids = ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I32, n);
            io.kv_idx = ggml_new_tensor_1d(graph_ctx_, GGML_TYPE_I64, n);
            io.self_mask = ggml_new_tensor_2d(graph_ctx_, GGML_TYPE_F16, kv_len, n);
            for (ggml_tensor* t : {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask}) ggml_set_input(t);
            io.argmax = ggml_argmax(graph_ctx_, ggml_get_rows(graph_ctx_, table_, io.token_ids));
            ggml_set_output(io.argmax);
            io.graph = ggml_new_graph(graph_ctx_);
            ggml_build_forward_expand(io.graph, io.argmax);
            for (ggml_tensor* t : {io.pos_ids, io.kv_idx, io.self_mask}) ggml_build_forward_expand(io.graph, ggml_cont(graph_ctx_, t));
            ggml_backend_sched_reset(sched_);
            return ggml_backend_sched_alloc_graph(sched_, io.graph) ? TRANSCRIBE_STATUS_OK
                                                                    : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        };
    }
    // Each call clears out_ to n empty rows. The prompt defaults to {0} and the starting mask
    // width to 4.
    transcribe_status loop(int n, std::vector<uint8_t> active, int max_new, int max_pos, int end, int initial_kv = 4,
                           std::vector<int> prompt = {0}) {
        out_.assign(size_t(n), {});
        return run_batched_encdec_step_loop(s_, sched_, builder(n), prompt, int(prompt.size()), initial_kv, max_new,
                                            max_pos, end, n, active, out_, &steps_, &reasons_);
    }

    test::FakeModel* model_ = nullptr;
    transcribe_session* s_ = nullptr;
    ggml_backend_t cpu_ = nullptr;
    ggml_context* weights_ctx_ = nullptr;
    ggml_backend_buffer_t weights_ = nullptr;
    ggml_tensor* table_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* graph_ctx_ = nullptr;
    std::vector<int> built_;
    int fail_build_at_ = -1;
    std::vector<std::vector<int>> out_;
    int steps_ = 0;
    std::vector<uint8_t> reasons_;
};

// The mask starts at 64 and doubles to 128 and 256. The next doubling, 512, is capped at 448.
// Prompt token 0 yields tokens 1 through 448 over 448 steps, and the row stops for budget.
TEST_F(StepLoop, MaskGrowsByDoublingUpToThePositionCap) {
    ASSERT_EQ(loop(1, {1}, 1000, 448, V - 1, 64), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(built_, (std::vector<int>{64, 128, 256, 448}));
    ASSERT_EQ(out_[0].size(), 448u);
    EXPECT_EQ(out_[0].front(), 1);
    EXPECT_EQ(out_[0].back(), 448);
    EXPECT_EQ(steps_, 448);
    EXPECT_EQ(reasons_, std::vector<uint8_t>{stop_budget});
}

// A start wider than the position cap with a prompt running past that start: the mask keeps
// its width (the cap never narrows it) and the prompt still runs to its end.
TEST_F(StepLoop, MaskNeverNarrowsBelowAWiderStart) {
    struct Case {
        int initial_kv, max_positions, n_prompt;
    };
    // In every case the starting width is at least the position cap. Only that width is ever
    // built, the step count equals the prompt length, and each row's single new token is n_prompt,
    // the successor of the prompt's last token j = n_prompt-1.
    const Case cases[] = {{10, 5, 12}, {6, 5, 40}, {8, 8, 12}};
    for (const Case& c : cases) {
        built_.clear();
        std::vector<int> prompt(size_t(c.n_prompt));
        for (int j = 0; j < c.n_prompt; ++j) prompt[size_t(j)] = j;
        ASSERT_EQ(loop(2, {1, 1}, 4, c.max_positions, V - 1, c.initial_kv, prompt), TRANSCRIBE_STATUS_OK)
            << c.initial_kv;
        EXPECT_EQ(built_, std::vector<int>{c.initial_kv}) << c.initial_kv;
        EXPECT_EQ(steps_, c.n_prompt) << c.initial_kv;
        EXPECT_EQ(out_[0], std::vector<int>{c.n_prompt}) << c.initial_kv;
        EXPECT_EQ(out_[1], std::vector<int>{c.n_prompt}) << c.initial_kv;
    }
}

TEST_F(StepLoop, EndTokenClosesRowsAndInactiveRowsRideAlong) {
    // Row 0 decodes 0→1→2→3. Token 3 is the end token, so it is not stored and the row holds [1,2]
    // after 3 steps. Row 1 is inactive, so it gets no tokens, but its stop reason is still the end
    // token.
    ASSERT_EQ(loop(2, {1, 0}, 50, 100, 3), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out_[0], (std::vector<int>{1, 2}));
    EXPECT_TRUE(out_[1].empty());
    EXPECT_EQ(reasons_, (std::vector<uint8_t>{stop_end_token, stop_end_token}));
    EXPECT_EQ(steps_, 3);
}

TEST_F(StepLoop, OneNewTokenComesFromThePromptsLastStep) {
    // Prompt {0,7} takes two steps. Only the last step's output, 8, is kept, and the budget of 1
    // then stops the row.
    ASSERT_EQ(loop(1, {1}, 1, 100, V - 1, 4, {0, 7}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out_[0], std::vector<int>{8});
    EXPECT_EQ(reasons_, std::vector<uint8_t>{stop_budget});
    EXPECT_EQ(steps_, 2);
}

// Each step goes through the session's thread chooser: the second of two steps runs on one
// thread while the chooser learns which count is faster.
TEST_F(StepLoop, StepsRunOnTheSessionsChosenThreadCount) {
    // With four threads allowed, the chooser's last pick for the decode steps is one thread.
    s_->n_threads = 4;
    ASSERT_EQ(loop(1, {1}, 1, 100, V - 1, 4, {0, 7}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(steps_, 2);
    EXPECT_EQ(s_->decode_threads.last(), 1);
}

TEST_F(StepLoop, RepeatingRowsAreStoppedByTheGuard) {
    // Every token now leads to 5. The first 5 is kept, then the guard stops the row for repetition
    // and logs it.
    set_next([](int) { return 5; });
    ASSERT_EQ(loop(1, {1}, 500, 500, V - 1, 16), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out_[0], std::vector<int>{5});
    EXPECT_EQ(reasons_, std::vector<uint8_t>{stop_repetition});
    EXPECT_TRUE(testkit::logged("batched decode: output began repeating a 1-token block", 2));
}

// The first poll passes and the second aborts, setting the session's aborted flag. Then the growth
// from width 4 to 8 is made to fail: the loop answers OUT_OF_MEMORY and logs the advice. The 4
// tokens decoded at width 4 stay in out_.
TEST_F(StepLoop, AbortAndGrowthFailure) {
    int polls = 0;
    s_->abort_callback = abort_after_first;
    s_->abort_user_data = &polls;
    EXPECT_EQ(loop(1, {1}, 100, 100, V - 1), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(s_->aborted);
    s_->abort_callback = nullptr;

    fail_build_at_ = 8;
    EXPECT_EQ(loop(1, {1}, 100, 100, V - 1), TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(testkit::logged("batched decode: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                             "transcribe_session_params.n_ctx or the batch size.",
                             3));
    EXPECT_EQ(out_[0].size(), 4u) << "what was decoded before the failure stays";
}

} // namespace
