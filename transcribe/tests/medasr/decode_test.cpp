// Greedy CTC decoding and the result it leaves, from crafted logits.
#include <gtest/gtest.h>

#include "arch/medasr/medasr_model.h"
#include "medasr_fixture.h"

namespace {

using namespace medasr_test;
namespace md = transcribe::medasr;

constexpr int V = 40;

// One row per frame whose largest logit is the given id (ties: the listed id and a later one).
std::vector<float> rows(const std::vector<int>& argmax, bool tie_with_next = false) {
    std::vector<float> out(argmax.size() * V, 0.0f);
    for (size_t t = 0; t < argmax.size(); ++t) {
        out[t * V + size_t(argmax[t])] = 5.0f;
        if (tie_with_next && argmax[t] + 1 < V) out[t * V + size_t(argmax[t]) + 1] = 5.0f;
    }
    return out;
}

TEST(MedasrDecode, GreedyCollapse) {
    struct Case {
        std::vector<int> argmax;
        std::vector<int32_t> ids, frames;
    };
    const Case cases[] = {
        {{7, 7, 0, 7}, {7, 7}, {0, 3}},        // a blank separates repeats
        {{2, 5}, {5}, {1}},                    // ids 1..3 are never emitted
        {{5, 2, 5}, {5, 5}, {0, 2}},           // but they still break a repeat
        {{1, 1, 3, 0}, {}, {}},                // nothing but control ids and blank
        {{0, 9, 9, 9, 10, 0, 0, 10}, {9, 10, 10}, {1, 4, 7}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> ids, frames;
        const std::vector<float> logits = rows(c.argmax);
        md::decode_ctc_greedy(logits.data(), V, int(c.argmax.size()), 0, ids, frames);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(frames, c.frames);
    }
    // The first of equal maxima wins; another blank id moves the collapse with it.
    std::vector<int32_t> ids, frames;
    std::vector<float> tied = rows({6, 6, 8}, true);
    md::decode_ctc_greedy(tied.data(), V, 3, 8, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>{6});
    // A vocabulary of one: every frame is id 0.
    md::decode_ctc_greedy(tied.data(), 1, 3, 0, ids, frames);
    EXPECT_TRUE(ids.empty());
}

TEST(MedasrDecode, ResultFieldsAndTokenTimes) {
    const std::string path = make_model("decode");
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    const auto& m = static_cast<const md::MedAsrModel&>(*l.model);
    // Pieces 4 "▁a", 5 "b", 9 "▁f": frames 0..7.
    const std::vector<float> logits = rows({4, 5, 0, 0, 0, 0, 0, 9});
    md::decode_into(m.tok, m.hparams, logits.data(), 8, *l.session);
    const transcribe_session& s = *l.session;
    EXPECT_EQ(s.raw_text, " ab f");
    EXPECT_EQ(s.text, "ab f");
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].text, "\xE2\x96\x81" "a"); // the stored piece, not decoded
    EXPECT_EQ(s.tokens[2].id, 9);
    EXPECT_EQ(s.tokens[2].t0_ms, 280);
    EXPECT_EQ(s.tokens[2].t1_ms, 320);
    EXPECT_EQ(s.tokens[1].t0_ms, 40);
    EXPECT_EQ(s.tokens[0].confidence, 0.0f);
    EXPECT_EQ(s.tokens[0].word, -1);
    EXPECT_EQ(s.result_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_TRUE(s.has_result);
    EXPECT_TRUE(s.words.empty());
    EXPECT_TRUE(s.segments.empty());
}

} // namespace
