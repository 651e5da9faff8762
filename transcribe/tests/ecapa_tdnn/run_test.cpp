// Runs through the family's language-identification operations: the shortest recording the
// network takes, aborts, failures that leave the scores alone, sessions reused across
// lengths, thread counts, the widest kernels the graph allows, and long recordings.
#include <gtest/gtest.h>

#include <cmath>

#include "ecapa_fixture.h"
#include "log_capture.h"

namespace {

// The tiny model of every test here: kernels 5, 3, 3, 3 and dilations 1, 2, 3, 4, so the
// largest reflect padding is 4 frames, and a run needs T = samples / 160 + 1 > 4.
const std::string& tiny() {
    // A function-local static, so the model file is made once, on first use, and every later call
    // returns the same path.
    static const std::string path = ecapa_test::make_model("run", {"--seed", "9"});
    return path;
}

// One row of the shortest-recording table: the samples to run, the status expected, and a log line
// to find, or nullptr when no log line is checked.
struct Length {
    size_t samples;
    transcribe_status status;
    const char* message;
};

// With T = samples / 160 + 1, 639 samples give 3 + 1 = 4 frames, which is not above the padding of
// 4, so the run is refused; 640 samples give 4 + 1 = 5 frames, the first length accepted. 100
// samples give a single frame, which the front end rejects before the network is reached.
TEST(EcapaRun, ShortestRecordingIsFiveFrames) {
    ecapa_test::Loaded l(tiny());
    ASSERT_NE(l.m, nullptr);
    const Length lengths[] = {
        {639, TRANSCRIBE_STATUS_AUDIO_TOO_SHORT, "ecapa_tdnn run: T=4 is too short for reflect padding 4"},
        {640, TRANSCRIBE_STATUS_OK, nullptr},
        {100, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr}, // one frame: the front end refuses it
    };
    for (const Length& c : lengths) {
        transcribe::testkit::LogCapture log;
        // Seeded with 42 so that a failed run can be seen to have left the vector untouched.
        std::vector<float> scores{42.0f};
        EXPECT_EQ(l.run(ecapa_test::test_audio(c.samples, 1), scores), c.status) << c.samples;
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(scores.size(), 5u);
        } else {
            EXPECT_EQ(scores, std::vector<float>{42.0f}) << "a failed run leaves the scores alone";
        }
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.all();
        }
    }
}

// Counts calls to the abort callback and asks for an abort once the count reaches abort_at.
struct AbortAfter {
    int calls = 0;
    int abort_at = 0;
};

// Returns true on the abort_at-th call. With abort_at 1 the first check aborts; with 2 the first
// check passes and the second aborts.
bool abort_after(void* user) {
    auto* a = static_cast<AbortAfter*>(user);
    return ++a->calls >= a->abort_at;
}

// Each pass resets aborted and t_frontend_us so it is not judged by the previous pass's state.
// With at = 1 the run stops before features exist and the timer stays 0; with at = 2 the features
// are computed and the stop comes before the graph.
TEST(EcapaRun, AbortBeforeTheFrontEndAndBeforeTheGraph) {
    ecapa_test::Loaded l(tiny());
    ASSERT_NE(l.m, nullptr);
    for (int at : {1, 2}) {
        AbortAfter a{0, at};
        l.s->abort_callback = &abort_after;
        l.s->abort_user_data = &a;
        l.s->aborted = false;
        l.s->t_frontend_us = 0;
        std::vector<float> scores;
        EXPECT_EQ(l.run(ecapa_test::test_audio(4000, 2), scores), TRANSCRIBE_STATUS_ABORTED) << at;
        EXPECT_TRUE(l.s->aborted);
        EXPECT_TRUE(scores.empty());
        EXPECT_EQ(a.calls, at);
        EXPECT_EQ(l.s->t_frontend_us > 0, at == 2) << "features are computed only before the second check";
    }
}

// One session runs 16000 samples, then 7000, then 500 (4 frames, too short), then 7000 again. Both
// 7000-sample results must equal a fresh session's, so neither a length change nor a failed run
// leaves state behind.
TEST(EcapaRun, SessionRunsEachLengthAsAFreshOneWould) {
    ecapa_test::Loaded reused(tiny());
    ASSERT_NE(reused.m, nullptr);
    const std::vector<float> a = ecapa_test::test_audio(16000, 3), b = ecapa_test::test_audio(7000, 4);
    std::vector<float> first, second, after_failure, fresh;
    ASSERT_EQ(reused.run(a, first), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(reused.run(b, second), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(reused.run(ecapa_test::test_audio(500, 5), after_failure), TRANSCRIBE_STATUS_AUDIO_TOO_SHORT);
    ASSERT_EQ(reused.run(b, after_failure), TRANSCRIBE_STATUS_OK);
    ecapa_test::Loaded other(tiny());
    ASSERT_EQ(other.run(b, fresh), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(second, fresh);
    EXPECT_EQ(after_failure, fresh);
    EXPECT_NE(first, second);
    // Raw logits: not a distribution.
    float sum = 0.0f;
    for (float s : first) sum += s;
    EXPECT_GT(std::fabs(sum - 1.0f), 1e-3f);
}

// The same audio on 1 and 4 threads is compared score by score within 1e-5, not for exact
// equality.
TEST(EcapaRun, ThreadCountsAgree) {
    const std::vector<float> audio = ecapa_test::test_audio(24000, 6);
    std::vector<float> one, four;
    ecapa_test::Loaded l1(tiny(), 1), l4(tiny(), 4);
    ASSERT_EQ(l1.run(audio, one), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l4.run(audio, four), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(one.size(), four.size());
    for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(one[i], four[i], 1e-5f) << i;
}

// The third Loaded argument gives copied weights: a keeps storage.mapped and b has none, yet both
// must produce identical scores.
TEST(EcapaRun, CopiedWeightsRunAsMappedOnes) {
    const std::vector<float> audio = ecapa_test::test_audio(12000, 10);
    std::vector<float> mapped, copied;
    ecapa_test::Loaded a(tiny()), b(tiny(), 1, true);
    ASSERT_NE(b.m, nullptr);
    EXPECT_TRUE(a.model().storage.mapped != nullptr);
    EXPECT_TRUE(b.model().storage.mapped == nullptr);
    ASSERT_EQ(a.run(audio, mapped), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(b.run(audio, copied), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(mapped, copied);
}

// Middle kernels 17 wide must still run on 16000 samples, which is 101 frames by the formula
// above.
TEST(EcapaRun, WidestKernelsTheGraphAllowsRun) {
    const std::string path = ecapa_test::make_model("wide", {"--kernels", "5,17,17,17,1"});
    ecapa_test::Loaded l(path);
    ASSERT_NE(l.m, nullptr);
    std::vector<float> scores;
    EXPECT_EQ(l.run(ecapa_test::test_audio(16000, 7), scores), TRANSCRIBE_STATUS_OK);
}

// 4,800,000 samples, or 30001 frames by the same formula. Every score must come out finite.
TEST(EcapaRun, LongRecordingRuns) {
    ecapa_test::Loaded l(tiny(), 2);
    ASSERT_NE(l.m, nullptr);
    std::vector<float> scores;
    ASSERT_EQ(l.run(ecapa_test::test_audio(16000 * 300, 8), scores), TRANSCRIBE_STATUS_OK);
    for (float s : scores) EXPECT_TRUE(std::isfinite(s));
}

} // namespace
