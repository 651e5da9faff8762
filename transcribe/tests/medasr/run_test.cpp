// Runs through the C interface and the batched slot: short input, batches against single runs,
// the serial fallback, aborts and long audio.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/medasr/medasr_model.h"
#include "log_capture.h"
#include "medasr_fixture.h"

namespace {

using namespace medasr_test;
using transcribe::testkit::LogCapture;
using ResultSet = transcribe_session::ResultSet;

// The model file is written once per suite. Each test loads a fresh session in SetUp.
class MedasrRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { path_ = make_model("run"); }
    void SetUp() override {
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(load(path_, l_), TRANSCRIBE_STATUS_OK);
    }
    // The run goes through the C interface with null parameters.
    transcribe_status run(const std::vector<float>& a) { return transcribe_run(l_.session, a.data(), int(a.size()), nullptr); }
    // This calls the architecture's batch entry directly. Clearing result_sets first makes the
    // size checks count only this batch's results.
    transcribe_status batch(const std::vector<const float*>& ptrs, const std::vector<int>& counts) {
        l_.session->result_sets.clear();
        const transcribe_status st =
            l_.model->arch->run_batch(l_.session, ptrs.data(), counts.data(), int(ptrs.size()), nullptr);
        // Scratch memory is released after each batch, as the tests run single runs and batches on
        // one session.
        l_.session->release_scratch();
        return st;
    }
    static std::string path_;
    Loaded l_;
};
std::string MedasrRun::path_;

// The comparison covers text, raw text, token ids and start times. End times and confidences are
// not compared.
void expect_same(const ResultSet& r, const transcribe_session& s, const char* what) {
    EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OK) << what;
    EXPECT_EQ(r.text, s.text) << what;
    EXPECT_EQ(r.raw_text, s.raw_text) << what;
    ASSERT_EQ(r.tokens.size(), s.tokens.size()) << what;
    for (size_t i = 0; i < r.tokens.size(); ++i) {
        EXPECT_EQ(r.tokens[i].id, s.tokens[i].id) << what;
        EXPECT_EQ(r.tokens[i].t0_ms, s.tokens[i].t0_ms) << what;
    }
    EXPECT_EQ(r.result_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN) << what;
}

TEST_F(MedasrRun, ShortInputIsRefused) {
    // Fewer samples than one window: the front end refuses. One window plus five hops gives six
    // mel frames, too few for the two 3-wide stride-2 convolutions; seven frames make one.
    EXPECT_EQ(run(audio(63, 1)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Six mel frames become 2 and then 0 encoder frames, and this is refused with GGUF_LOAD_ERROR.
    EXPECT_EQ(run(audio(64 + 5 * 160, 1)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // Seven mel frames become 3 and then 1 encoder frame.
    EXPECT_EQ(run(audio(64 + 6 * 160, 1)), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(l_.session->has_result);
}

TEST_F(MedasrRun, RunParametersChangeNothing) {
    const std::vector<float> a = audio(16000, 3);
    ASSERT_EQ(run(a), TRANSCRIBE_STATUS_OK);
    const std::string plain = l_.session->raw_text;
    ASSERT_FALSE(l_.session->tokens.empty()) << "random weights should emit something";
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // ITN and token timestamps are requested, but the raw text must stay the same as the plain
    // run.
    p.itn = 1;
    p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    ASSERT_EQ(transcribe_run(l_.session, a.data(), int(a.size()), &p), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l_.session->raw_text, plain);
    EXPECT_GT(l_.session->tokens.back().t1_ms, 0);
}

TEST_F(MedasrRun, BatchEqualsSingleRuns) {
    const std::vector<std::vector<float>> clips = {audio(16000, 11), audio(9000, 12), audio(20000, 13)};
    std::vector<ResultSet> single;
    for (const auto& c : clips) {
        ASSERT_EQ(run(c), TRANSCRIBE_STATUS_OK);
        single.push_back(l_.session->capture_result(TRANSCRIBE_STATUS_OK));
    }
    // Unequal lengths take the masked attention path; equal ones the unmasked one.
    for (bool equal : {false, true}) {
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (size_t i = 0; i < clips.size(); ++i) {
            // In the equal-length pass all three slots hold clip 0, so every result is compared
            // with the first single run.
            const size_t k = equal ? 0 : i;
            ptrs.push_back(clips[k].data());
            counts.push_back(int(clips[k].size()));
        }
        ASSERT_EQ(batch(ptrs, counts), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(l_.session->result_sets.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            // A bare session is filled from the captured single result so that expect_same can
            // compare the two.
            transcribe_session one;
            const ResultSet& want = single[equal ? 0 : i];
            one.text = want.text;
            one.raw_text = want.raw_text;
            one.tokens = want.tokens;
            expect_same(l_.session->result_sets[i], one, equal ? "equal lengths" : "masked");
        }
    }
}

TEST_F(MedasrRun, BatchFallsBackToSerialRuns) {
    const std::vector<float> good = audio(12000, 21), short_clip = audio(64 + 5 * 160, 22);
    ASSERT_EQ(run(good), TRANSCRIBE_STATUS_OK);
    const ResultSet want = l_.session->capture_result(TRANSCRIBE_STATUS_OK);
    // The null pointer with 100 samples and the too-short clip fail in their own slots. The batch
    // as a whole still returns OK.
    ASSERT_EQ(batch({nullptr, good.data(), short_clip.data()}, {100, int(good.size()), int(short_clip.size())}),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l_.session->result_sets.size(), 3u);
    EXPECT_EQ(l_.session->result_sets[0].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l_.session->result_sets[1].text, want.text);
    EXPECT_EQ(l_.session->result_sets[1].status, TRANSCRIBE_STATUS_OK);
    // The short clip's status matches what a single run of the same length returns.
    EXPECT_EQ(l_.session->result_sets[2].status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
}

TEST_F(MedasrRun, AbortStopsRunsAndBatches) {
    struct Counter {
        int calls = 0;
        int stop_at = 0;
    } counter;
    l_.session->abort_user_data = &counter;
    l_.session->abort_callback = [](void* u) {
        auto* c = static_cast<Counter*>(u);
        return ++c->calls >= c->stop_at;
    };
    const std::vector<float> a = audio(8000, 5);
    // The first poll already stops the single run.
    counter.stop_at = 1;
    EXPECT_EQ(run(a), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l_.session->aborted);
    // The batch asks before each utterance's decode: the second question stops it.
    counter = {0, 2};
    EXPECT_EQ(batch({a.data(), a.data()}, {int(a.size()), int(a.size())}), TRANSCRIBE_STATUS_ABORTED);
    // Only the first utterance's result is stored before the second poll stops the batch.
    EXPECT_EQ(l_.session->result_sets.size(), 1u);
}

TEST_F(MedasrRun, AudioPastTheRotaryRangeWarnsAndRuns) {
    LogCapture log;
    // 1000 rotary positions of 40 ms: 41 s of audio is 1024 encoder frames.
    const std::vector<float> a = audio(41 * 16000, 7);
    // Running past the rotary range is a warning here, not a refusal.
    EXPECT_EQ(run(a), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(log.contains("beyond the 1000-frame RoPE range")) << log.all();
    EXPECT_FALSE(l_.session->tokens.empty());
}

TEST_F(MedasrRun, MinutesOfAudioRunWithoutCrashing) {
    LogCapture log;
    // Three minutes: 4499 encoder frames, far past the 1000 rotary positions; the run warns and
    // goes on (the limit this family documents), whatever attention path it takes.
    const std::vector<float> a = audio(180 * 16000, 8);
    EXPECT_EQ(run(a), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(log.contains("(4499 encoder frames), beyond the 1000-frame RoPE range")) << log.all();
    ASSERT_FALSE(l_.session->tokens.empty());
    // The last token must end within the 180 s of input.
    EXPECT_LE(l_.session->tokens.back().t1_ms, 180000);
}

} // namespace
