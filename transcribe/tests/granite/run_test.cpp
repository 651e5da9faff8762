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
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    EXPECT_TRUE(l.session->has_result);
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].t1_ms, 1000);
    EXPECT_EQ(l.session->text, l.session->raw_text);
}

} // namespace
