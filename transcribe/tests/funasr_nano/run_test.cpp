// Runs through the C interface on planted models: end of stream, repetition stops, context
// limits, aborts between steps, and batches.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/funasr_nano/funasr_model.h"
#include "funasr_fixture.h"
#include "log_capture.h"

namespace {

using namespace funasr_test;

constexpr int32_t k_letter_q = 'q';

std::string planted(int token) {
    ModelSpec spec;
    spec.plant_token = token;
    return make_model("plant_" + std::to_string(token), spec);
}

TEST(FunAsrNanoRun, EndOfStreamFirstGivesAnEmptyTranscript) {
    Loaded m;
    ASSERT_EQ(load(planted(k_im_end), m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16008, 1);
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "");
    EXPECT_TRUE(m.session->has_result);
    ASSERT_EQ(m.session->segments.size(), 1u);
    EXPECT_EQ(m.session->segments[0].t1_ms, 1000); // integer division
    EXPECT_TRUE(m.session->tokens.empty());
    const std::vector<float> tiny = noise(100, 2);
    EXPECT_EQ(transcribe_run(m.session, tiny.data(), int(tiny.size()), nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(FunAsrNanoRun, RepeatingOutputStopsWithBothFlags) {
    Loaded m;
    ASSERT_EQ(load(planted(k_letter_q), m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 3);
    transcribe::testkit::LogCapture log;
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(m.session->truncated);
    EXPECT_TRUE(m.session->repetition_stopped);
    EXPECT_EQ(std::string(transcribe_full_text(m.session)), "q");
    EXPECT_TRUE(log.contains("funasr_nano run: output began repeating a 1-token block")) << log.all();
}

int g_calls = 0;
bool abort_on_sixth(void*) { return ++g_calls >= 6; }

TEST(FunAsrNanoRun, AbortIsAskedBetweenSteps) {
    Loaded m;
    ASSERT_EQ(load(planted(k_letter_q), m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 4);
    g_calls = 0;
    m.session->abort_callback = abort_on_sixth;
    EXPECT_EQ(m.model->arch->run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(m.session->aborted);
    EXPECT_EQ(g_calls, 6);
}

TEST(FunAsrNanoRun, PromptThatLeavesNoRoomIsRefused) {
    Loaded m;
    ASSERT_EQ(load(planted(k_im_end), m, 1, 300), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 5);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("leave no room for output within the 300-token context")) << log.all();
}

TEST(FunAsrNanoRun, BatchRunsEachUtterance) {
    Loaded m;
    ASSERT_EQ(load(planted(k_im_end), m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = noise(16000, 6), b = noise(100, 7);
    const float* ptrs[] = {a.data(), b.data(), nullptr};
    const int counts[] = {int(a.size()), int(b.size()), 5};
    ASSERT_EQ(m.model->arch->run_batch(m.session, ptrs, counts, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(m.session->result_sets.size(), 3u);
    EXPECT_EQ(m.session->result_sets[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(m.session->result_sets[0].has_result);
    EXPECT_EQ(m.session->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(m.session->result_sets[2].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

} // namespace
