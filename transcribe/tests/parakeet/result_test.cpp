// Host decoding on planted joints (symbol budgets, durations, the iteration cap), the
// streaming RNN-T decoder against the whole-utterance one, and the result built from tokens.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/results.h"
#include "log_capture.h"
#include "parakeet_fixture.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::LstmState;
using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;
using transcribe::parakeet::TdtToken;

// Reads the loaded handle's model pointer as a ParakeetModel; every test here relies on load
// having put a parakeet model there.
const ParakeetModel& model_of(const Loaded& m) { return *static_cast<const ParakeetModel*>(m.model); }

// TDT models whose joint always picks one token and one duration (durations 0 1 2 3 4).
TEST(ParakeetDecode, TdtPlantedBudgets) {
    // One planted-joint model per case. args builds it, and frames is the encoder length fed.
    // status and n_tokens are the expected return value and output count. first_frames checks only
    // the leading tokens, duration is what every token must carry, and message, when set, must
    // appear in the log.
    struct Case {
        std::vector<std::string> args;
        int frames;
        int status;
        int n_tokens;
        std::vector<int> first_frames; // frames of the first tokens
        int duration;
        const char* message;
    };
    // Traces: 3 frames at ten tokens each give 30, with the eleventh token on frame 1. Duration 3
    // over 8 frames lands on 0, 3 and 6, since 9 is past the end. A global budget of 2 over 4
    // frames gives 8 tokens.
    const std::vector<Case> cases = {
        // Ten zero-duration tokens per frame, then a forced advance.
        {{"--plant-joint", "7", "0"}, 3, 0, 30, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, nullptr},
        // Blank with duration 0: one frame per evaluation, nothing emitted.
        {{"--plant-joint", "15", "0"}, 5, 0, 0, {}, 0, nullptr},
        // Duration 3 jumps three frames.
        {{"--plant-joint", "7", "3"}, 8, 0, 3, {0, 3, 6}, 3, nullptr},
        // No symbol budget per frame: the blank never advances and the cap ends the loop.
        {{"--plant-joint", "15", "0", "--set", "stt.parakeet.tdt.max_symbols=u32:0"}, 4, 8, 0, {}, 0,
         "hit iteration cap (1088)"},
        // A global budget of zero stops at once.
        {{"--plant-joint", "7", "0", "--set", "stt.parakeet.tdt.max_symbols=u32:0", "--set",
          "stt.parakeet.tdt.symbol_budget=str:global"},
         4, 0, 0, {}, 0, nullptr},
        // A global budget of 2 per frame: 8 zero-duration tokens all on frame 0.
        {{"--plant-joint", "7", "0", "--set", "stt.parakeet.tdt.max_symbols=u32:2", "--set",
          "stt.parakeet.tdt.symbol_budget=str:global"},
         4, 0, 8, {0, 0, 0, 0, 0, 0, 0, 0}, 0, nullptr},
    };
    // All models are built in one make_models call, and the paths line up with the cases by index,
    // so the size check guards the indexing below.
    std::vector<std::vector<std::string>> args;
    for (const Case& c : cases) args.push_back(c.args);
    const std::vector<std::string> paths = make_models("planted", args);
    ASSERT_EQ(paths.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        Loaded m;
        ASSERT_EQ(load(paths[i], m), TRANSCRIBE_STATUS_OK);
        const auto& pm = model_of(m);
        // The encoder output is frames × 32 floats of noise seeded per case with i + 1; 32 must
        // match the width passed to the decoder.
        const std::vector<float> enc = noise(c.frames * 32, i + 1, 1.0f);
        std::vector<TdtToken> out;
        // The capture is opened before the decode so that anything the decode logs can be found by
        // the message check.
        transcribe::testkit::LogCapture log;
        EXPECT_EQ(transcribe::parakeet::decode_tdt_greedy(pm.decoder, enc.data(), c.frames, 32, 1, out), c.status) << i;
        ASSERT_EQ(static_cast<int>(out.size()), c.n_tokens) << i;
        // Only the listed leading tokens are checked by frame; the loop below checks id and
        // duration on every token, and checks nothing when out is empty.
        for (size_t k = 0; k < c.first_frames.size(); ++k) EXPECT_EQ(out[k].frame, c.first_frames[k]) << i << " " << k;
        for (const TdtToken& t : out) {
            EXPECT_EQ(t.id, 7);
            EXPECT_EQ(t.duration, c.duration);
        }
        if (c.message) EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// The first block uses a planted RNN-T joint. The second compares a seeded model's whole-utterance
// decode with the same encoder output streamed in two halves.
TEST(ParakeetDecode, RnntPlantedAndStreamingEqualsWhole) {
    const std::vector<std::string> paths =
        make_models("rnnt", {{"--head", "rnnt", "--plant-joint", "4", "0"}, {"--head", "rnnt", "--seed", "11"}});
    ASSERT_EQ(paths.size(), 2u);
    {
        Loaded m;
        ASSERT_EQ(load(paths[0], m), TRANSCRIBE_STATUS_OK);
        const std::vector<float> enc = noise(3 * 32, 5, 1.0f);
        std::vector<TdtToken> out;
        ASSERT_EQ(transcribe::parakeet::decode_rnnt_greedy(model_of(m).decoder, enc.data(), 3, 32, 1, out), 0);
        ASSERT_EQ(out.size(), 30u); // ten symbols per frame, whatever the file says
        EXPECT_EQ(out[9].frame, 0);
        EXPECT_EQ(out[10].frame, 1);
        // The RNN-T decoder reports duration 1 here although the joint was planted with 0.
        EXPECT_EQ(out[29].duration, 1);
        // A width the joint was not made for.
        transcribe::testkit::LogCapture log;
        // Width 16 against a joint built for 32 must return 1 and log the mismatch; out is reused
        // from the call above.
        EXPECT_EQ(transcribe::parakeet::decode_rnnt_greedy(model_of(m).decoder, enc.data(), 3, 16, 1, out), 1);
        EXPECT_TRUE(log.contains("enc d_model mismatch (got 16, expected 32)"));
    }
    Loaded m;
    ASSERT_EQ(load(paths[1], m), TRANSCRIBE_STATUS_OK);
    const auto& dec = model_of(m).decoder;
    const std::vector<float> enc = noise(20 * 32, 9, 2.0f);
    std::vector<TdtToken> whole, parts;
    ASSERT_EQ(transcribe::parakeet::decode_rnnt_greedy(dec, enc.data(), 20, 32, 1, whole), 0);
    LstmState state;
    state.reset(3, 16); // the wrong layer count: reset to a fresh stream
    // last is carried from the first streaming call into the second together with state, so the
    // second half continues the first.
    int last = 5;
    // The frame offsets 0 and 10 put both halves on the whole decode's frame numbering, so frames
    // compare directly.
    ASSERT_EQ(transcribe::parakeet::decode_rnnt_greedy_streaming(dec, enc.data(), 10, 32, state, last, 0, 1, parts), 0);
    ASSERT_EQ(transcribe::parakeet::decode_rnnt_greedy_streaming(dec, enc.data() + 10 * 32, 10, 32, state, last, 10, 1,
                                                                 parts),
              0);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(parts.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(parts[i].id, whole[i].id);
        EXPECT_EQ(parts[i].frame, whole[i].frame);
        // Confidences must match to float precision, so splitting the encoder output must not
        // change any joint input.
        EXPECT_FLOAT_EQ(parts[i].confidence, whole[i].confidence);
    }
}

// Equal logits give confidence 0, one dominant logit gives nearly 1, and a single logit gives
// exactly 1; the same scratch buffer is reused across the calls.
TEST(ParakeetDecode, TokenConfidence) {
    std::vector<float> scratch;
    const float equal[2] = {1.5f, 1.5f};
    EXPECT_NEAR(transcribe::parakeet::token_confidence(equal, 2, scratch), 0.0, 1e-6);
    const float dominant[3] = {40.0f, 0.0f, 0.0f};
    EXPECT_GT(transcribe::parakeet::token_confidence(dominant, 3, scratch), 0.999f);
    const float single[1] = {-3.0f};
    EXPECT_EQ(transcribe::parakeet::token_confidence(single, 1, scratch), 1.0f);
}

TEST(ParakeetResult, TextRules) {
    const std::string path = make_model("tok", {});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    // In the tok fixture, k_unk, k_locale and k_blank count as strippable specials and k_hel does
    // not.
    const auto& tok = model_of(m).tok;
    using transcribe::parakeet::is_strippable_special;
    EXPECT_TRUE(is_strippable_special(tok, k_unk));
    EXPECT_TRUE(is_strippable_special(tok, k_locale));
    EXPECT_TRUE(is_strippable_special(tok, k_blank));
    EXPECT_FALSE(is_strippable_special(tok, k_hel));
    struct Norm {
        const char* in;
        const char* out;
    };
    // Only runs of spaces are collapsed and the ends trimmed; tabs stay as they are, and all-space
    // input becomes empty.
    for (const Norm& n : {Norm{"  a  b ", "a b"}, Norm{"a\t\tb", "a\t\tb"}, Norm{"   ", ""}, Norm{"x", "x"}}) {
        std::string s = n.in;
        transcribe::parakeet::normalize_transcript_whitespace(s);
        EXPECT_EQ(s, n.out);
    }
}

TEST(ParakeetResult, TokensWordsSegmentAndGranularity) {
    const std::string path = make_model("result", {});
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    // The session is driven directly: raw_tokens is planted and the result builder is run with no
    // audio.
    auto* s = static_cast<ParakeetSession*>(m.session);
    const auto* pm = &model_of(m);
    // The fields are id, confidence, frame and duration. For example, k_hel at frame 10 lasting 2
    // frames gives 800 to 960 ms at 80 ms per frame, and k_world at frame 13 ends the segment at
    // (13 + 1) × 80 = 1120 ms.
    const std::vector<TdtToken> raw = {
        {k_locale, 0.9f, 1, 1}, {k_hel, 0.8f, 10, 2}, {k_lo, 0.7f, 12, 0}, {k_world, 0.6f, 13, 1}};
    struct Case {
        int32_t timestamps;
        bool keep;
        size_t tokens, words;
        int32_t granularity;
        int64_t seg_t0;
        const char* text;
    };
    // AUTO resolves to token granularity. Without keep, the locale token leaves text, tokens and
    // words, so 3 tokens and 2 words remain and the segment starts at k_hel's 800 ms. With keep,
    // the locale stays: 4 tokens, 3 words and a start at frame 1, 80 ms. WORD and SEGMENT drop the
    // finer lists, and NONE keeps one segment with zero times.
    const Case cases[] = {
        {TRANSCRIBE_TIMESTAMPS_AUTO, false, 3, 2, TRANSCRIBE_TIMESTAMPS_TOKEN, 800, "hello world"},
        {TRANSCRIBE_TIMESTAMPS_TOKEN, true, 4, 3, TRANSCRIBE_TIMESTAMPS_TOKEN, 80, "<en-US> hello world"},
        {TRANSCRIBE_TIMESTAMPS_WORD, false, 0, 2, TRANSCRIBE_TIMESTAMPS_WORD, 800, "hello world"},
        {TRANSCRIBE_TIMESTAMPS_SEGMENT, false, 0, 0, TRANSCRIBE_TIMESTAMPS_SEGMENT, 800, "hello world"},
        {TRANSCRIBE_TIMESTAMPS_NONE, false, 0, 0, TRANSCRIBE_TIMESTAMPS_NONE, 0, "hello world"},
    };
    for (const Case& c : cases) {
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.timestamps = c.timestamps;
        rp.keep_special_tokens = c.keep;
        // clear_result runs first so each case builds from an empty result; raw_text stays the
        // unstripped join in every case.
        s->clear_result();
        s->raw_tokens = raw;
        ASSERT_EQ(transcribe::parakeet::build_result_from_raw_tokens(s, pm, &rp), TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(s->has_result);
        EXPECT_EQ(s->result_timestamps, c.granularity);
        EXPECT_EQ(s->text, c.text);
        EXPECT_EQ(s->raw_text, "<en-US> hello world");
        ASSERT_EQ(s->tokens.size(), c.tokens) << c.timestamps;
        ASSERT_EQ(s->words.size(), c.words) << c.timestamps;
        ASSERT_EQ(s->segments.size(), 1u);
        EXPECT_EQ(s->segments[0].t0_ms, c.seg_t0);
        EXPECT_EQ(s->segments[0].t1_ms, c.timestamps == TRANSCRIBE_TIMESTAMPS_NONE ? 0 : 1120);
        // With keep, the locale is word 0, so "hello" is word 1; "world" starts at frame 13, 1040
        // ms.
        if (c.words >= 2) {
            EXPECT_EQ(s->words[c.keep ? 1 : 0].text, "hello");
            EXPECT_EQ(s->words.back().text, "world");
            EXPECT_EQ(s->words.back().t0_ms, 1040);
        }
        if (c.tokens == 3) {
            EXPECT_EQ(s->tokens[0].t0_ms, 800); // frame 10 at 80 ms, two frames long
            EXPECT_EQ(s->tokens[0].t1_ms, 960);
            // k_hel and k_lo join into word 0, "hello", and k_world is word 1, so word 0 holds two
            // tokens and the segment holds three.
            EXPECT_EQ(s->tokens[1].word, 0);
            EXPECT_EQ(s->tokens[2].word, 1);
            EXPECT_EQ(s->words[0].n_tokens, 2);
            EXPECT_EQ(s->segments[0].n_tokens, 3);
        }
    }
    // Only stripped specials: no result at all.
    s->clear_result();
    // When every raw token is a strippable special, the build still returns OK but leaves
    // has_result false, with empty text and no segment.
    s->raw_tokens = {{k_unk, 1.0f, 0, 1}, {k_locale, 1.0f, 1, 1}};
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(transcribe::parakeet::build_result_from_raw_tokens(s, pm, &rp), TRANSCRIBE_STATUS_OK);
    EXPECT_FALSE(s->has_result);
    EXPECT_TRUE(s->text.empty());
    EXPECT_TRUE(s->segments.empty());
}

} // namespace
