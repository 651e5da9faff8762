// Runs: short clips, batches against single runs (with the pooled, masked path), the serial
// fallback, and aborts.
#include <gtest/gtest.h>

#include "api/model.h"
#include "arch/arch.h"
#include "fixture.h"

namespace {

using namespace g5_test;
using ResultSet = transcribe_session::ResultSet;

// The suite writes the model file once. Each test then gets a fresh session loaded in SetUp, so an
// abort callback or result sets set by one test never reach another.
class Granite5Run : public ::testing::Test {
protected:
    static void SetUpTestSuite() { path_ = make_model("run"); }
    void SetUp() override {
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(l_.load(path_), TRANSCRIBE_STATUS_OK);
    }
    transcribe_status run(const std::vector<float>& a) { return transcribe_run(l_.session, a.data(), int(a.size()), nullptr); }
    // Calls the architecture's batch entry directly instead of the public run. It releases the
    // session's scratch afterwards, whatever the status.
    transcribe_status batch(const std::vector<const float*>& ptrs, const std::vector<int>& counts) {
        const transcribe_status st =
            l_.model->arch->run_batch(l_.session, ptrs.data(), counts.data(), int(ptrs.size()), nullptr);
        l_.session->release_scratch();
        return st;
    }
    static std::string path_;
    transcribe::testkit::TinySession l_;
};
std::string Granite5Run::path_;

TEST_F(Granite5Run, ShortClips) {
    EXPECT_EQ(run(audio(159, 1)), TRANSCRIBE_STATUS_INVALID_ARGUMENT); // less than one hop
    // Two hops: one stacked frame, which the subsampling block cannot halve.
    EXPECT_EQ(run(audio(320, 1)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // 640 samples, twice the length refused above, is the shortest clip here that must run and
    // produce a result.
    EXPECT_EQ(run(audio(640, 1)), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(l_.session->has_result);
}

TEST_F(Granite5Run, BatchEqualsSingleRuns) {
    // The lengths are 100 hops, 61 hops and 30 hops plus 7 samples. Because they differ, the batch
    // must carry shorter utterances alongside the longest one.
    const std::vector<std::vector<float>> clips = {audio(16000, 11), audio(160 * 61, 12), audio(160 * 30 + 7, 13)};
    std::vector<ResultSet> single;
    for (const auto& c : clips) {
        ASSERT_EQ(run(c), TRANSCRIBE_STATUS_OK);
        // Snapshots each single run's result, since the next run overwrites the session's fields.
        // The test requires the clip to yield at least one token so that the comparison is not
        // vacuous.
        single.push_back(l_.session->capture_result(TRANSCRIBE_STATUS_OK));
        ASSERT_FALSE(single.back().tokens.empty());
    }
    // Cleared so that the batch's appended sets land at indices 0-2, in clip order.
    l_.session->result_sets.clear();
    ASSERT_EQ(batch({clips[0].data(), clips[1].data(), clips[2].data()},
                    {int(clips[0].size()), int(clips[1].size()), int(clips[2].size())}),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l_.session->result_sets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const ResultSet& r = l_.session->result_sets[i];
        EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(r.text, single[i].text) << i;
        ASSERT_EQ(r.tokens.size(), single[i].tokens.size()) << i;
        for (size_t k = 0; k < r.tokens.size(); ++k) {
            EXPECT_EQ(r.tokens[k].id, single[i].tokens[k].id);
            // Token ids must match exactly. Confidences only need to agree within 1e-4, which
            // leaves room for small float differences between the batched and single paths.
            EXPECT_NEAR(r.tokens[k].confidence, single[i].tokens[k].confidence, 1e-4);
        }
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].t1_ms, single[i].segments[0].t1_ms);
    }
}

TEST_F(Granite5Run, BatchWithABadUtteranceRunsSerially) {
    const std::vector<float> good = audio(12000, 21);
    ASSERT_EQ(run(good), TRANSCRIBE_STATUS_OK);
    const std::string want = l_.session->text;
    // An earlier batch's result stays: the batch only appends.
    l_.session->result_sets.assign(1, ResultSet{});
    // The second utterance has null samples with a count of 5. The batch as a whole still returns
    // OK, the good clip's set matches its single run, and the bad one carries its own
    // invalid-argument status.
    ASSERT_EQ(batch({good.data(), nullptr}, {int(good.size()), 5}), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l_.session->result_sets.size(), 3u);
    EXPECT_EQ(l_.session->result_sets[1].text, want);
    EXPECT_EQ(l_.session->result_sets[2].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST_F(Granite5Run, AbortBeforeTheFrontEnd) {
    // The callback asks to abort at its first check, so the run stops before any result is built.
    l_.session->abort_callback = [](void*) { return true; };
    const std::vector<float> a = audio(8000, 3);
    EXPECT_EQ(run(a), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l_.session->aborted);
    l_.session->result_sets.clear();
    // An aborted batch returns the abort status and appends no result set at all.
    EXPECT_EQ(batch({a.data(), a.data()}, {int(a.size()), int(a.size())}), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l_.session->result_sets.empty());
}

} // namespace
