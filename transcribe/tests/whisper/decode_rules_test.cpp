// The token rules of decoding, on crafted logits and token lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "arch/whisper/decode_rules.h"

namespace {

using namespace transcribe::whisper;

constexpr int32_t V = 60, TB = 40, EOT = 30, NOTS = 39;
constexpr float NEG = -std::numeric_limits<float>::infinity();

std::vector<float> flat() { return std::vector<float>(V, 0.0f); }

bool blocked(const std::vector<float>& l, int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i)
        if (l[size_t(i)] != NEG) return false;
    return true;
}

TEST(WhisperTimestampRules, TableOfHistories) {
    struct Case {
        std::vector<int32_t> generated;
        int32_t text_open_from; // -1: text blocked
        int32_t ts_open_from;   // first allowed timestamp, V: none
    };
    const Case cases[] = {
        {{}, -1, TB},                          // first token is a timestamp
        {{TB, 5}, 0, TB + 1},                  // after <|0.00|> a: not <|0.00|> again
        {{TB, 5, TB + 10}, -1, TB + 10},       // a single timestamp: another one (>= it) or eot
        {{TB, 5, TB + 10, TB + 10}, 0, V},     // a closed pair: text must follow
    };
    for (const Case& c : cases) {
        std::vector<float> l = flat();
        // Text slightly favoured so that the log-sum-exp rule does not fire.
        for (int32_t i = 0; i < TB; ++i) l[size_t(i)] = 5.0f;
        apply_whisper_timestamp_rules(l.data(), c.generated, true, NOTS, TB, V, EOT, -1);
        EXPECT_EQ(l[NOTS], NEG);
        if (c.text_open_from < 0) {
            EXPECT_TRUE(blocked(l, 0, EOT)) << c.generated.size();
        } else {
            EXPECT_EQ(l[5], 5.0f) << c.generated.size();
        }
        EXPECT_TRUE(blocked(l, TB, c.ts_open_from)) << c.generated.size();
        if (c.ts_open_from < V) {
            EXPECT_NE(l[size_t(c.ts_open_from)], NEG) << c.generated.size();
        }
    }
}

TEST(WhisperTimestampRules, NothingChangesWithoutTimestamps) {
    std::vector<float> l = flat();
    apply_whisper_timestamp_rules(l.data(), {}, false, NOTS, TB, V, EOT, 0);
    EXPECT_EQ(l, flat());
}

TEST(WhisperTimestampRules, InitialLimitAndTimestampMass) {
    std::vector<float> l = flat();
    apply_whisper_timestamp_rules(l.data(), {}, true, NOTS, TB, V, EOT, 3);
    EXPECT_NE(l[TB + 3], NEG);
    EXPECT_TRUE(blocked(l, TB + 4, V));
    // Timestamps together outweigh the best text token: text is blocked.
    std::vector<float> m = flat();
    m[5] = 2.0f;
    apply_whisper_timestamp_rules(m.data(), {5}, true, NOTS, TB, V, EOT, -1);
    EXPECT_TRUE(blocked(m, 0, TB));
    EXPECT_EQ(max_initial_timestamp_index(1.0f), 50);
    EXPECT_EQ(max_initial_timestamp_index(-1.0f), -1);
    EXPECT_EQ(max_initial_timestamp_index(std::nanf("")), -1);
}

TEST(WhisperTokenChoice, ArgmaxLogprobAndSampling) {
    std::vector<float> l = {1.0f, 3.0f, 3.0f, NEG};
    float lp = 0.0f;
    EXPECT_EQ(sample_argmax_and_logprob(l.data(), 4, lp), 1); // the earliest maximum
    const double expected = 3.0 - (3.0 + std::log(std::exp(-2.0) + 2.0));
    EXPECT_NEAR(lp, expected, 1e-6);
    EXPECT_NEAR(logprob_of_token_hf(l.data(), 4, 1, 1.0f), expected, 1e-6);
    EXPECT_EQ(logprob_of_token_hf(l.data(), 4, 7, 1.0f), NEG);
    std::mt19937 a(5), b(5);
    std::vector<float> scratch;
    for (int i = 0; i < 20; ++i) {
        const int32_t x = sample_from_logits(l.data(), 4, a, scratch, 0.7f);
        EXPECT_EQ(x, sample_from_logits(l.data(), 4, b, scratch, 0.7f));
        EXPECT_NE(x, 3); // -inf has no weight
    }
    std::vector<float> none = {NEG, NEG};
    EXPECT_EQ(sample_from_logits(none.data(), 2, a, scratch, 1.0f), 0);
}

TEST(WhisperVerdicts, CompressionRatioAndAcceptance) {
    EXPECT_EQ(compute_compression_ratio_hf({}, 51865), 0.0f);
    std::vector<int32_t> repeated(200, 7);
    EXPECT_GT(compute_compression_ratio_hf(repeated, 51865), 2.4f);
    // Exactly at the thresholds is still good.
    EXPECT_TRUE(judge_attempt(-2.0, 2, 2.4f, 0.0f, -1.0f, 2.4f, 0.6f).good);
    const AttemptVerdict silent = judge_attempt(-1.0001, 1, 1.0f, 0.61f, -1.0f, 2.4f, 0.6f);
    EXPECT_TRUE(silent.silence);
    EXPECT_FALSE(silent.good);
    EXPECT_EQ(judge_attempt(0.0, 0, 1.0f, 0.0f, -1.0f, 2.4f, 0.6f).avg_logprob, NEG);
    const std::vector<float> schedule = temperature_schedule(0.0f, 0.2f);
    ASSERT_EQ(schedule.size(), 6u);
    EXPECT_FLOAT_EQ(schedule.back(), 1.0f);
    EXPECT_EQ(temperature_schedule(0.3f, 0.0f).size(), 1u);
    EXPECT_EQ(temperature_schedule(0.0f, 1e-30f).size(), 100u); // cut at 100 attempts
}

// Token-to-text for the segment tests: token i decodes to the letter 'a' + i.
transcribe::Tokenizer letters() {
    transcribe::Tokenizer t;
    std::vector<std::string> pieces;
    for (int i = 0; i < V; ++i) pieces.push_back(std::string(1, char('a' + (i % 26))));
    EXPECT_EQ(t.load_decode_only_raw_bytes(pieces, {}), TRANSCRIBE_STATUS_OK);
    return t;
}

TEST(WhisperSegments, PairsCutSegmentsAndSetTheAdvance) {
    const transcribe::Tokenizer tok = letters();
    // [<|0.00|>, a, b, <|1.00|>, <|1.00|>, c]: one segment, advance 100 frames.
    WhisperSegmentResult r = whisper_retrieve_segment({TB, 0, 1, TB + 10, TB + 10, 2}, tok, 0,
                                                      3000, true, TB, V);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, "ab");
    EXPECT_EQ(r.segments[0].t1_ms, 200);
    EXPECT_EQ(r.token_lists.size(), 1u);
    EXPECT_EQ(r.token_lists[0].size(), 5u);
    EXPECT_EQ(r.advance, 20);
    EXPECT_EQ(r.committed, 5u); // c is left to the next window
    // A pair at the window's end takes the whole window, and with it the tail.
    EXPECT_EQ(whisper_retrieve_segment({TB, 0, 1, TB + 10, TB + 10, 2}, tok, 0, 20, true, TB, V).committed, 6u);
    // Single ending: [<|0.00|>, a, <|0.10|>, <|0.10|>, b, <|0.20|>] has two segments and takes the window.
    r = whisper_retrieve_segment({TB, 0, TB + 5, TB + 5, 1, TB + 10}, tok, 1000, 3000, true, TB, V);
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[1].t0_ms, 1100);
    EXPECT_EQ(r.segments[1].t1_ms, 1200);
    EXPECT_EQ(r.advance, 3000);
    EXPECT_EQ(r.committed, 6u);
    // No timestamps at all: one segment of half the window.
    r = whisper_retrieve_segment({0, 1}, tok, 0, 3000, true, TB, V);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 1500 * 20);
    EXPECT_EQ(whisper_decode_raw(tok, {TB, 0, TB + 5}, TB), "<|0.00|>a<|0.10|>");
}

} // namespace
