/*
 * Exercises the voice-activity session: creation, a streaming feed that scores whole 512-sample
 * frames and carries the remainder in pending between calls, empty and refused feeds, recovery
 * after a failed feed, a deferred reset, and the size-bounded result copy. A result describes only
 * the frames the last feed scored; first_frame counts from the stream's start. The fake scorer
 * gives 0.25 per frame.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core_test_support.h"
#include "fake_families.h"
#include "transcribe.h"

namespace {

using namespace transcribe;

// Session init itself resets the stream once, so vad_resets is zeroed afterwards to let tests
// count only their own resets.
class Vad : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        test::reset_fakes();
        model_ = test::make_model(&test::fake_vad_arch, TRANSCRIBE_ROLE_VAD);
        ASSERT_EQ(transcribe_vad_session_init(model_, nullptr, &s_), TRANSCRIBE_STATUS_OK);
        test::record().vad_resets = 0;
    }
    void TearDown() override {
        transcribe_vad_session_free(s_);
        transcribe_model_free(model_);
    }
    // Feeds n zero samples, optionally with a marked first sample so the scorer's input can be
    // recognised.
    transcribe_status feed(size_t n, float first = 0.0f) {
        std::vector<float> x(n, 0.0f);
        if (n) x[0] = first;
        return transcribe_vad_stream_feed(s_, x.data(), int(n));
    }
    transcribe_vad_result result() {
        transcribe_vad_result r;
        transcribe_vad_result_init(&r);
        EXPECT_EQ(transcribe_vad_get_result(s_, &r), TRANSCRIBE_STATUS_OK);
        return r;
    }
    test::FakeModel* model_ = nullptr;
    transcribe_vad_session* s_ = nullptr;
};

TEST(VadInit, RoleRecordAndFailures) {
    test::reset_fakes();
    testkit::capture_log();
    test::FakeModel* asr = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_ASR);
    test::FakeModel* vad = test::make_model(&test::fake_vad_arch, TRANSCRIBE_ROLE_VAD);
    // A voice-activity role on the recognition family's arch has no voice-activity operations, so
    // it is refused like a wrong role.
    test::FakeModel* vad_no_ops = test::make_model(&test::fake_asr_arch, TRANSCRIBE_ROLE_VAD);
    transcribe_vad_session* s = reinterpret_cast<transcribe_vad_session*>(0x1);
    EXPECT_EQ(transcribe_vad_session_init(vad, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_session_init(nullptr, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(transcribe_vad_session_init(asr, nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    EXPECT_EQ(transcribe_vad_session_init(vad_no_ops, nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);

    transcribe_vad_session_params p;
    transcribe_vad_session_params_init(&p);
    p.struct_size = 8;
    EXPECT_EQ(transcribe_vad_session_init(vad, &p, &s), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    transcribe_vad_session_params_init(&p);
    p.n_threads = -2;
    EXPECT_EQ(transcribe_vad_session_init(vad, &p, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    p.n_threads = 3;
    // A 12-byte record is accepted and its n_threads of 3 is read, so n_threads lies within the
    // first 12 bytes while 8 is too short.
    p.struct_size = 12;
    ASSERT_EQ(transcribe_vad_session_init(vad, &p, &s), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->n_threads, 3);
    EXPECT_EQ(s->model, vad);
    EXPECT_EQ(test::record().vad_resets, 1);
    transcribe_vad_session_free(s);
    transcribe_vad_session_free(nullptr);

    test::script().reset_throws = true;
    s = nullptr;
    EXPECT_EQ(transcribe_vad_session_init(vad, nullptr, &s), TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_EQ(s, nullptr);
    // Counts both the session freed above and the one this failed init built and destroyed.
    EXPECT_EQ(test::record().sessions_destroyed, 2);
    EXPECT_TRUE(testkit::logged("transcribe_vad_session_init: caught backend exception: reset failed", 3));
    for (auto* m : {asr, vad, vad_no_ops}) transcribe_model_free(m);
}

TEST_F(Vad, PartialFramesArePendingAcrossFeeds) {
    ASSERT_EQ(feed(300), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(result().n_probs, 0);
    EXPECT_EQ(transcribe_vad_probs(s_), nullptr);
    EXPECT_EQ(s_->pending.size(), 300u);

    // 300 + 300 = 600 samples: one 512-sample frame is scored and 88 stay pending. The next 512
    // give 600 again, one frame numbered 1. Then 936 more give exactly 1024, two frames from index
    // 2, with nothing left pending.
    ASSERT_EQ(feed(300), TRANSCRIBE_STATUS_OK);
    transcribe_vad_result r = result();
    EXPECT_EQ(r.n_probs, 1);
    EXPECT_EQ(r.first_frame, 0);
    EXPECT_EQ(s_->pending.size(), 88u);
    ASSERT_NE(transcribe_vad_probs(s_), nullptr);
    EXPECT_FLOAT_EQ(transcribe_vad_probs(s_)[0], 0.25f);

    ASSERT_EQ(feed(512), TRANSCRIBE_STATUS_OK);
    r = result();
    EXPECT_EQ(r.n_probs, 1);
    EXPECT_EQ(r.first_frame, 1);

    ASSERT_EQ(feed(1024 - 88, 7.0f), TRANSCRIBE_STATUS_OK);
    r = result();
    EXPECT_EQ(r.n_probs, 2);
    EXPECT_EQ(r.first_frame, 2);
    EXPECT_EQ(s_->frames_scored, 4);
    EXPECT_TRUE(s_->pending.empty());
    // One scoring call per feed, with the frame count each call was given.
    EXPECT_EQ(test::record().scored_frames, (std::vector<int64_t>{1, 1, 2}));
}

TEST_F(Vad, WholeFramesAreScoredInPlace) {
    std::vector<float> x(1024, 0.0f);
    x[0] = 3.0f;
    ASSERT_EQ(transcribe_vad_stream_feed(s_, x.data(), 1024), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(result().n_probs, 2);
    EXPECT_EQ(s_->frames_scored, 2);
    // The scorer's first sample is the caller's 3.0, so with nothing pending whole frames go
    // straight from the caller's buffer.
    EXPECT_EQ(test::record().first_scored_samples.back(), 3.0f);
}

TEST_F(Vad, EmptyFeedClearsOutputAndHonoursAPendingReset) {
    ASSERT_EQ(feed(512), TRANSCRIBE_STATUS_OK);
    // An empty feed clears the output but keeps the frame position (first_frame stays 1) and
    // resets nothing unless a reset is pending.
    ASSERT_EQ(feed(0), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(result().n_probs, 0);
    EXPECT_EQ(result().first_frame, 1);
    EXPECT_EQ(test::record().vad_resets, 0);
    s_->reset_pending = true;
    ASSERT_EQ(feed(0), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(test::record().vad_resets, 1);
    EXPECT_EQ(result().first_frame, 0);
    EXPECT_FALSE(s_->reset_pending);
}

TEST_F(Vad, RefusedFeedsChangeNothing) {
    ASSERT_EQ(feed(600), TRANSCRIBE_STATUS_OK);
    std::vector<float> x(100, 0.0f);
    x[50] = std::numeric_limits<float>::infinity();
    // Each refusal comes before any state changes: the 88 pending samples, the one scored frame
    // and the last result all survive.
    EXPECT_EQ(transcribe_vad_stream_feed(s_, x.data(), 100), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_stream_feed(s_, x.data(), -1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_stream_feed(s_, nullptr, 5), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_stream_feed(nullptr, x.data(), 5), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s_->pending.size(), 88u);
    EXPECT_EQ(s_->frames_scored, 1);
    EXPECT_EQ(result().n_probs, 1);
}

TEST_F(Vad, AFailedFeedRestartsTheStream) {
    struct Case {
        transcribe_status score_status;
        int score_throws;
        transcribe_status expected;
    };
    // A scorer status such as ABORTED is returned as is, while thrown kinds 1 and 2 map to
    // OUT_OF_MEMORY and BACKEND_ERROR.
    const Case cases[] = {
        {TRANSCRIBE_STATUS_ABORTED, 0, TRANSCRIBE_STATUS_ABORTED},
        {TRANSCRIBE_STATUS_OK, 1, TRANSCRIBE_STATUS_OUT_OF_MEMORY},
        {TRANSCRIBE_STATUS_OK, 2, TRANSCRIBE_STATUS_BACKEND_ERROR},
    };
    for (const Case& c : cases) {
        test::script() = {};
        ASSERT_EQ(feed(600), TRANSCRIBE_STATUS_OK);
        test::script().score_status = c.score_status;
        test::script().score_throws = c.score_throws;
        test::record().vad_resets = 0;
        EXPECT_EQ(feed(1000), c.expected);
        // Whatever the cause, the failed feed drops pending samples and output and resets the
        // stream once, so the next 512 samples are frame 0.
        EXPECT_TRUE(s_->pending.empty());
        EXPECT_EQ(s_->frames_scored, 0);
        EXPECT_EQ(result().n_probs, 0);
        EXPECT_EQ(test::record().vad_resets, 1);
        EXPECT_FALSE(s_->reset_pending);
        test::script() = {};
        ASSERT_EQ(feed(512), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(result().first_frame, 0);
    }
    EXPECT_TRUE(testkit::logged("transcribe_vad_stream_feed: out of memory", 3));
}

TEST_F(Vad, AResetThatThrowsIsRetriedByTheNextFeed) {
    ASSERT_EQ(feed(512), TRANSCRIBE_STATUS_OK);
    test::script().reset_throws = true;
    // A reset that throws is not lost: reset_pending stays set and the failure is logged, while
    // the last feed's output stays.
    transcribe_vad_stream_reset(s_);
    EXPECT_TRUE(s_->reset_pending);
    EXPECT_TRUE(testkit::logged("transcribe_vad_stream_reset: caught backend exception during teardown: reset failed", 2));
    EXPECT_EQ(result().n_probs, 1) << "the last feed's output stays readable after a reset";

    // A failed feed whose own reset throws leaves the request for the next feed.
    test::script().score_status = TRANSCRIBE_STATUS_BACKEND_ERROR;
    EXPECT_EQ(feed(512), TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(testkit::logged("transcribe_vad_cleanup: caught backend exception during teardown: reset failed", 2));
    EXPECT_TRUE(s_->reset_pending);
    test::script() = {};
    test::record().vad_resets = 0;
    // The retried reset runs before this feed scores anything, then clears the flag.
    ASSERT_EQ(feed(512), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(test::record().vad_resets, 1);
    EXPECT_FALSE(s_->reset_pending);
}

TEST_F(Vad, ResultRecordSizes) {
    ASSERT_EQ(feed(1024), TRANSCRIBE_STATUS_OK);
    unsigned char raw[32];
    std::memset(raw, 0xEE, sizeof raw);
    uint64_t size = 28;
    std::memcpy(raw, &size, sizeof size);
    // A 28-byte record is accepted: n_probs sits right after the 8-byte size field and reads 2 for
    // 1024 samples.
    ASSERT_EQ(transcribe_vad_get_result(s_, reinterpret_cast<transcribe_vad_result*>(raw)), TRANSCRIBE_STATUS_OK);
    int32_t n_probs;
    std::memcpy(&n_probs, raw + 8, 4);
    EXPECT_EQ(n_probs, 2);
    EXPECT_EQ(raw[12], 0);
    EXPECT_EQ(raw[28], 0xEE) << "bytes beyond a 28-byte record stay untouched";
    size = 24;
    std::memcpy(raw, &size, sizeof size);
    // 24 bytes is refused, so 28 is the smallest size this shows to be accepted.
    EXPECT_EQ(transcribe_vad_get_result(s_, reinterpret_cast<transcribe_vad_result*>(raw)),
              TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    EXPECT_EQ(transcribe_vad_get_result(s_, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_get_result(nullptr, reinterpret_cast<transcribe_vad_result*>(raw)),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_probs(nullptr), nullptr);
    // Reading probabilities from or resetting a null session is tolerated.
    transcribe_vad_stream_reset(nullptr);
}

} // namespace
