// CTC collapse with per-token probabilities, and the result built from it.
#include <cmath>

#include <gtest/gtest.h>

#include "arch/granite5_ctc/granite5_model.h"
#include "fixture.h"

namespace {

namespace g5 = transcribe::granite5_ctc;
// Every synthetic frame row holds V logits. The expected probability below counts the V - 1 = 23
// other entries that stay zero.
constexpr int V = 24;

// Builds frame-major logits with one row of V zeros per frame and `top` placed at that frame's
// argmax column. For example, argmax {5, 0} gives 48 floats, with out[5] = 3 and out[24] = 3.
std::vector<float> rows(const std::vector<int>& argmax, float top = 3.0f) {
    std::vector<float> out(argmax.size() * V, 0.0f);
    for (size_t t = 0; t < argmax.size(); ++t) out[t * V + size_t(argmax[t])] = top;
    return out;
}

TEST(Granite5Decode, CollapseWithProbabilities) {
    struct Case {
        std::vector<int> argmax;
        std::vector<int32_t> ids, frames;
    };
    // The fourth argument to the collapse is 0, and these cases treat id 0 as the blank. In the
    // first case, frames 0-1 merge into one 5 stamped at frame 0. The blank at frame 2 lets the 5
    // at frame 3 count again, and frames 4-5 merge into one 7 at frame 4.
    const Case cases[] = {
        {{5, 5, 0, 5, 7, 7}, {5, 5, 7}, {0, 3, 4}},
        {{0, 0, 0}, {}, {}},
        {{9, 9, 9}, {9}, {0}},
    };
    for (const Case& c : cases) {
        std::vector<g5::CtcToken> out;
        const std::vector<float> logits = rows(c.argmax);
        g5::ctc_greedy_collapse(logits.data(), int(c.argmax.size()), V, 0, out);
        ASSERT_EQ(out.size(), c.ids.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, c.ids[i]);
            EXPECT_EQ(out[i].frame, c.frames[i]);
            // One logit of 3 among 23 zeros.
            EXPECT_NEAR(out[i].prob, std::exp(3.0) / (std::exp(3.0) + 23.0), 1e-6);
        }
    }
    // Ties go to the lower id.
    std::vector<float> tie(V, 0.0f);
    tie[3] = tie[9] = 2.0f;
    std::vector<g5::CtcToken> out;
    g5::ctc_greedy_collapse(tie.data(), 1, V, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 3);
    // `out` still holds the tied token from the call above. A null logits pointer must leave it
    // empty, so the collapse clears its output before anything else.
    g5::ctc_greedy_collapse(nullptr, 3, V, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(Granite5Decode, ResultTextsTokensAndSegment) {
    const std::string path = g5_test::make_model("decode");
    ASSERT_FALSE(path.empty());
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path), TRANSCRIBE_STATUS_OK);
    const auto& m = static_cast<const g5::Granite5CtcModel&>(*l.model);
    transcribe_session& s = *l.session;
    // Pieces 1 "▁a", 2 "b", 5 "▁e".
    g5::build_result(s, m.tok, {{1, 0.5f, 0}, {2, 0.25f, 3}, {5, 0.75f, 4}}, 1234);
    // The word-start marker in "▁a" and "▁e" decodes as a space. raw_text keeps the leading one,
    // while text drops it.
    EXPECT_EQ(s.raw_text, " ab e");
    EXPECT_EQ(s.text, "ab e");
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].text, " a"); // each token's own decoded text
    EXPECT_FLOAT_EQ(s.tokens[1].confidence, 0.25f);
    // The third token sits at frame 4, yet its start time stays 0 and it has no word index. This
    // matches result_timestamps being 0.
    EXPECT_EQ(s.tokens[2].t0_ms, 0);
    EXPECT_EQ(s.tokens[2].word, -1);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].text, "ab e");
    EXPECT_EQ(s.segments[0].t1_ms, 1234);
    EXPECT_EQ(s.segments[0].n_tokens, 3);
    EXPECT_EQ(s.result_timestamps, 0);
    EXPECT_TRUE(s.has_result);

    // An empty token list still counts as a result, and it clears the text, tokens and segments
    // left by the previous build.
    g5::build_result(s, m.tok, {}, 1000);
    EXPECT_TRUE(s.has_result);
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.tokens.empty());
}

} // namespace
