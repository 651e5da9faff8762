// Runs on planted and random models: end token first, budget stops, abort between steps, too
// long prompts, windows, and batches equal to serial runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "log_capture.h"
#include "moss_test_support.h"

namespace {

using namespace moss_test;
using nlohmann::json;

class MossRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // File 0 is random, file 1 emits the end token first, file 2 emits 72 and then loops on
        // 73, and file 3 shrinks the position table to 300.
        paths_ = new std::vector<std::string>(write_moss(
            {json::object(), json{{"plant", {{"first", EOS}}}}, json{{"plant", {{"first", 72}, {"loop", 73}}}},
             json{{"set", {{"stt.moss.decoder.max_position_embeddings", 300}}}}},
            "moss_run"));
    }
    static void TearDownTestSuite() {
        for (const std::string& p : *paths_) std::remove(p.c_str());
        delete paths_;
    }
    static const std::string& path(int i) { return (*paths_)[size_t(i)]; }
    static std::vector<std::string>* paths_;
};
std::vector<std::string>* MossRun::paths_ = nullptr;

TEST_F(MossRun, EndTokenFirstGivesOneEmptySegment) {
    Loaded l(path(1));
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.run(test_audio(8000, 1)), TRANSCRIBE_STATUS_OK);
    auto& s = session_of(l);
    EXPECT_EQ(s.text, "");
    ASSERT_EQ(s.segments.size(), 1u);
    // The single empty segment spans the whole input: 8000 samples at 16 kHz give 500 ms.
    EXPECT_EQ(s.segments[0].t1_ms, 500);
    EXPECT_EQ(s.result_timestamps, 0);
}

TEST_F(MossRun, LoopStopsAtTheBudget) {
    Loaded l(path(2));
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    // 2 s: 50 audio tokens, a budget of 256.
    ASSERT_EQ(l.run(test_audio(32000, 2)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("moss run: output truncated at 256 tokens"));
    // In the byte-level vocabulary, 72 and 73 decode to 'H' and 'I', so the loop reads "HII...".
    EXPECT_EQ(session_of(l).raw_text.substr(0, 3), "HII");
    EXPECT_TRUE(session_of(l).has_result);
}

// The counter is global, so each test that uses the callback must reset it first. The callback
// asks to abort on its third call.
int g_calls = 0;
bool abort_on_third(void*) { return ++g_calls >= 3; }

TEST_F(MossRun, AbortBetweenSteps) {
    Loaded l(path(2));
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    g_calls = 0;
    session_of(l).abort_callback = abort_on_third;
    EXPECT_EQ(l.run(test_audio(16000, 2)), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(session_of(l).aborted);
    // An aborted run keeps no result, unlike a truncated one.
    EXPECT_FALSE(session_of(l).has_result);
}

TEST_F(MossRun, TooLongPromptIsRefused) {
    Loaded l(path(3));
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    // 300 positions: 6 + 17 prompt tokens and 256 reserved leave 21 for the span; 1 s needs 26.
    EXPECT_EQ(l.run(test_audio(16000, 3)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("moss run: input too long"));
    // Half a second fits in the 21 free positions, so the same model then runs until its output is
    // truncated.
    EXPECT_EQ(l.run(test_audio(8000, 3)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
}

TEST_F(MossRun, LongAudioRunsWindowByWindow) {
    Loaded l(path(0));
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    const transcribe_status st = l.run(test_audio(16001, 4));
    EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    // One full window (25 tokens) and a window holding one sample (one token).
    EXPECT_EQ(session_of(l).audio_embeds.size(), 26u * 32u);
}

TEST_F(MossRun, BatchEqualsSerialRuns) {
    const std::vector<std::vector<float>> audio = {test_audio(16000, 5), test_audio(9000, 6), test_audio(12000, 7)};
    std::vector<std::string> serial;
    {
        Loaded l(path(0));
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        for (const auto& a : audio) {
            l.run(a);
            serial.push_back(session_of(l).raw_text);
        }
    }
    Loaded l(path(0));
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    // Entry 1 is a null pointer with a count of 10. It must fail on its own with INVALID_ARGUMENT
    // while the other recordings still run, keeping their order in result_sets.
    const float* samples[] = {audio[0].data(), nullptr, audio[1].data(), audio[2].data()};
    const int counts[] = {int(audio[0].size()), 10, int(audio[1].size()), int(audio[2].size())};
    ASSERT_EQ(transcribe::moss::run_batch(l.session, samples, counts, 4, nullptr), TRANSCRIBE_STATUS_OK);
    const auto& sets = session_of(l).result_sets;
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sets[0].raw_text, serial[0]);
    EXPECT_EQ(sets[2].raw_text, serial[1]);
    EXPECT_EQ(sets[3].raw_text, serial[2]);
}

} // namespace

namespace {

// Statuses are kept per recording: on the looping model both recordings truncate and the session
// flag is set. On the small-position model only the one-second recording is too long, and the half
// second still gets a result.
TEST_F(MossRun, BatchStatusesPerRecording) {
    const std::vector<float> one = test_audio(16000, 8), half = test_audio(8000, 9);
    {
        Loaded l(path(2));
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        const float* samples[] = {one.data(), half.data()};
        const int counts[] = {16000, 8000};
        ASSERT_EQ(transcribe::moss::run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(session_of(l).result_sets.size(), 2u);
        for (const auto& r : session_of(l).result_sets) {
            EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
            EXPECT_EQ(r.raw_text.substr(0, 3), "HII");
        }
        EXPECT_TRUE(session_of(l).truncated);
    }
    Loaded l(path(3));
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    const float* samples[] = {one.data(), half.data()};
    const int counts[] = {16000, 8000};
    ASSERT_EQ(transcribe::moss::run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(session_of(l).result_sets.size(), 2u);
    EXPECT_EQ(session_of(l).result_sets[0].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(session_of(l).result_sets[1].has_result);
}

} // namespace
