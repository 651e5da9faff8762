// Runs through the C interface: short and windowed long input, and batches against single runs.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/gigaam/gigaam_model.h"
#include "gigaam_fixture.h"
#include "log_capture.h"

namespace {

using namespace gigaam_test;

// Only the id and the start and end times take part in comparisons, so other token fields may
// differ.
struct Timed {
    int32_t id;
    int64_t t0, t1;
    bool operator==(const Timed& o) const { return id == o.id && t0 == o.t0 && t1 == o.t1; }
};

std::vector<Timed> timed(const std::vector<transcribe_session::TokenEntry>& tokens) {
    std::vector<Timed> out;
    for (const auto& t : tokens) out.push_back({t.id, t.t0_ms, t.t1_ms});
    return out;
}

// Each head gets its own file, with stem run_<head> and seed 5, loaded again for every test.
class GigaamRun : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ModelRecipe recipe;
        recipe.head = GetParam();
        recipe.seed = 5;
        const std::string path = make_model(std::string("run_") + GetParam(), recipe);
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(load(path, m_), TRANSCRIBE_STATUS_OK);
    }
    Loaded m_;
};

TEST_P(GigaamRun, ShortInputAndTokenTimes) {
    // 399 samples is one fewer than a single frame at the default n_fft of 400, so the run is
    // refused.
    const std::vector<float> tiny = noise(399, 1);
    EXPECT_EQ(transcribe_run(m_.session, tiny.data(), int(tiny.size()), nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    const std::vector<float> audio = noise(32000, 2);
    ASSERT_EQ(transcribe_run(m_.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(m_.session->has_result);
    EXPECT_EQ(m_.session->result_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(m_.session->tokens.empty());
    for (const auto& t : m_.session->tokens) {
        // Tokens sit on a 40 ms grid and each spans one 40 ms step; 32000 samples are 2000 ms, so
        // every start is below that.
        EXPECT_EQ(t.t0_ms % 40, 0);
        EXPECT_EQ(t.t1_ms, t.t0_ms + 40);
        EXPECT_LT(t.t0_ms, 2000);
        EXPECT_EQ(t.word, -1);
        // No token is the blank, which is the last class.
        EXPECT_LT(t.id, k_classes - 1);
    }
    const std::string raw = m_.session->raw_text;
    // The full text is raw_text with one leading space removed.
    EXPECT_EQ(std::string(transcribe_full_text(m_.session)), !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw);
}

// 28 s is 700 encoder frames: two windows, joined before decoding; times stay global.
TEST_P(GigaamRun, LongInputRunsInWindows) {
    // 16000 * 28 = 448000 samples; by the window plan, 700 frames split into windows 0-350 and
    // 350-700.
    const std::vector<float> audio = noise(16000 * 28, 3);
    ASSERT_EQ(transcribe_run(m_.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const auto* s = dynamic_cast<const transcribe::gigaam::GigaamSession*>(m_.session);
    ASSERT_NE(s, nullptr);
    ASSERT_FALSE(m_.session->tokens.empty());
    // Starts must never go back, since window times are made global.
    int64_t last = -1;
    for (const auto& t : m_.session->tokens) {
        EXPECT_GE(t.t0_ms, last);
        last = t.t0_ms;
    }
    EXPECT_LT(last, 28000);
    // 16 is d_model, so the joined encoding holds 700 frames of 16 values.
    EXPECT_EQ(s->encoded.size(), size_t(700) * 16) << "the windows' central parts are joined";
}

TEST_P(GigaamRun, BatchesEqualSingleRuns) {
    // Single-run tokens come first; batches of the first clip alone and of all three clips must
    // give the same timed tokens.
    const std::vector<std::vector<float>> clips = {noise(16000, 11), noise(24000, 12), noise(9000, 13)};
    std::vector<std::vector<Timed>> single;
    for (const auto& c : clips) {
        ASSERT_EQ(transcribe_run(m_.session, c.data(), int(c.size()), nullptr), TRANSCRIBE_STATUS_OK);
        single.push_back(timed(m_.session->tokens));
    }
    for (size_t n : {size_t(1), clips.size()}) {
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (size_t i = 0; i < n; ++i) {
            ptrs.push_back(clips[i].data());
            counts.push_back(int(clips[i].size()));
        }
        m_.session->result_sets.clear();
        ASSERT_EQ(m_.model->arch->run_batch(m_.session, ptrs.data(), counts.data(), int(n), nullptr),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(m_.session->result_sets.size(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(m_.session->result_sets[i].status, TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(timed(m_.session->result_sets[i].tokens), single[i]) << "utterance " << i << " of " << n;
        }
    }
    // A null entry with count 10 fails on its own, while the first utterance still matches its
    // single run.
    const float* with_null[] = {clips[0].data(), nullptr};
    const int counts[] = {int(clips[0].size()), 10};
    m_.session->result_sets.clear();
    ASSERT_EQ(m_.model->arch->run_batch(m_.session, with_null, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(m_.session->result_sets.size(), 2u);
    EXPECT_EQ(timed(m_.session->result_sets[0].tokens), single[0]);
    EXPECT_EQ(m_.session->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// Every GigaamRun test runs once for the RNN-T head and once for the CTC head.
INSTANTIATE_TEST_SUITE_P(Heads, GigaamRun, ::testing::Values("rnnt", "ctc"));

} // namespace
