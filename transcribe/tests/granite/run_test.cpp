// Runs: a whole utterance, the context limit, aborts, and batches against single runs.
#include <gtest/gtest.h>

#include "api/model.h"
#include "arch/arch.h"
#include "arch/granite/granite_model.h"
#include "fixture.h"
#include "log_capture.h"

namespace {

using namespace granite_test;
using transcribe::testkit::LogCapture;

class GraniteRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { path_ = make_model("run"); }
    void SetUp() override { ASSERT_FALSE(path_.empty()); }
    static std::string path_;
};
std::string GraniteRun::path_;

TEST_F(GraniteRun, TranscribesToTheBudget) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = audio(16000, 3);
    const transcribe_status st = transcribe_run(l.session, a.data(), int(a.size()), nullptr);
    // Random weights rarely say the end token: the budget (at least 256 tokens) ends the run.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << st;
    EXPECT_TRUE(l.session->has_result);
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].t1_ms, 1000);
    EXPECT_EQ(l.session->text, l.session->raw_text);
}

TEST_F(GraniteRun, InputTooLongForTheContext) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1, 300), TRANSCRIBE_STATUS_OK);
    LogCapture log;
    const std::vector<float> a = audio(16000, 3);
    EXPECT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("leave no room for output within the 300-token context")) << log.all();
}

TEST_F(GraniteRun, AbortDuringDecoding) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    int calls = 0;
    l.session->abort_user_data = &calls;
    l.session->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 5; };
    const std::vector<float> a = audio(8000, 4);
    EXPECT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(l.session->aborted);
}

TEST_F(GraniteRun, TranscriptPrefixLeadsTheRawText) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = "The";
    const std::vector<float> a = audio(8000, 5);
    const transcribe_status st = transcribe_run(l.session, a.data(), int(a.size()), &p);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << st;
    EXPECT_EQ(l.session->raw_text.rfind("The", 0), 0u);
    EXPECT_TRUE(l.session->text.empty() || l.session->text[0] != ' ');
}

TEST_F(GraniteRun, BatchEqualsSingleRuns) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<std::vector<float>> clips = {audio(8000, 6), audio(5000, 7)};
    std::vector<std::string> texts;
    for (const auto& c : clips) {
        transcribe_run(l.session, c.data(), int(c.size()), nullptr);
        texts.push_back(l.session->text);
    }
    l.session->result_sets.clear();
    const float* ptrs[] = {clips[0].data(), nullptr, clips[1].data()};
    const int counts[] = {int(clips[0].size()), 10, int(clips[1].size())};
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 3, nullptr), TRANSCRIBE_STATUS_OK);
    l.session->release_scratch();
    ASSERT_EQ(l.session->result_sets.size(), 3u);
    EXPECT_EQ(l.session->result_sets[0].text, texts[0]);
    EXPECT_EQ(l.session->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.session->result_sets[2].text, texts[1]);
}

} // namespace
