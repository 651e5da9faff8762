// The decoded text turned into results: word times, speaker turns, the plain fallback, and the
// output budget.
#include <cmath>

#include <gtest/gtest.h>

#include "arch/granite/granite_model.h"

namespace {

namespace gs = transcribe::granite;

// Word holds the expected text and start and end times in milliseconds.
struct Word {
    const char* text;
    int64_t t0, t1;
};

TEST(GraniteResult, WordTimestampTags) {
    struct Case {
        const char* decoded;
        int64_t audio_ms;
        const char* text;
        std::vector<Word> words;
    };
    // Tags are in centiseconds: [T:45] is 450 ms. In "[T:990] b [T:10]", 10 is below 990, so 1000
    // cs is added and b ends at 10100 ms, past the 1000 ms of audio. A "_" word is dropped, and an
    // untagged last word ends at audio_ms. A leading tag sets the start, and spaces inside it are
    // allowed; x ends at 120 rather than at audio_ms 50. A malformed tag stays in the text as one
    // word over the whole audio.
    const Case cases[] = {
        {"hello [T:45] world [T:82]", 1000, "hello world", {{"hello", 0, 450}, {"world", 450, 820}}},
        {"a [T:990] b [T:10]", 1000, "a b", {{"a", 0, 9900}, {"b", 9900, 10100}}}, // the counter wrapped once
        {"a [T:1] _ [T:2] b", 5000, "a b", {{"a", 0, 10}, {"b", 20, 5000}}},
        {"[T: 12 ]x", 50, "x", {{"x", 120, 120}}},
        {"[T:x] y", 700, "[T:x] y", {{"[T:x] y", 0, 700}}},
        {"", 700, "", {}},
    };
    for (const Case& c : cases) {
        std::vector<transcribe_session::WordEntry> words;
        std::vector<transcribe_session::SegmentEntry> segments;
        // The returned text is the decoded string with its tags removed.
        EXPECT_EQ(gs::parse_granite_word_timestamps(c.decoded, c.audio_ms, words, segments), c.text) << c.decoded;
        ASSERT_EQ(words.size(), c.words.size()) << c.decoded;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text) << c.decoded;
            EXPECT_EQ(words[i].t0_ms, c.words[i].t0) << c.decoded;
            EXPECT_EQ(words[i].t1_ms, c.words[i].t1) << c.decoded;
        }
        // A single segment covers the whole transcript whenever there are words, from the first
        // word's start to the last word's end.
        ASSERT_EQ(segments.size(), words.empty() ? 0u : 1u);
        if (!words.empty()) {
            EXPECT_EQ(segments[0].text, c.text);
            EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
            EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
            EXPECT_EQ(segments[0].n_words, int(words.size()));
        }
    }
}

TEST(GraniteResult, SpeakerTurns) {
    struct Seg {
        const char* text;
        int speaker;
    };
    struct Case {
        const char* decoded;
        bool found;
        const char* text;
        std::vector<Seg> segments;
        size_t speaker_segments;
    };
    // The colon after a tag is optional. Text before the first tag becomes speaker 0 and gets a
    // segment but no speaker segment, which is why "intro" counts 1. An empty turn is kept.
    // Speaker 0, an oversized number or a non-number means no turns are found.
    const Case cases[] = {
        {"[Speaker 1]: hi [Speaker 2]: yo", true, "hi yo", {{"hi", 1}, {"yo", 2}}, 2},
        {"intro [Speaker 1] rest", true, "intro rest", {{"intro", 0}, {"rest", 1}}, 1},
        {"[Speaker 2]:  [Speaker 1]: x", true, "x", {{"", 2}, {"x", 1}}, 2},
        {"[Speaker 0]: x", false, "", {}, 0},
        {"[Speaker 99999999999] x", false, "", {}, 0},
        {"[Speaker x] y", false, "", {}, 0},
        {"", false, "", {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<transcribe_session::SegmentEntry> segments;
        std::vector<transcribe::SpeakerSegmentEntry> speakers;
        std::string text;
        ASSERT_EQ(gs::split_speaker_turns(c.decoded, segments, speakers, text), c.found) << c.decoded;
        // When no turns are found, the outputs are not checked.
        if (!c.found) continue;
        EXPECT_EQ(text, c.text) << c.decoded;
        ASSERT_EQ(segments.size(), c.segments.size()) << c.decoded;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, c.segments[i].text);
            EXPECT_EQ(segments[i].speaker, c.segments[i].speaker);
        }
        ASSERT_EQ(speakers.size(), c.speaker_segments);
        // Speaker segments carry NaN confidence.
        if (!speakers.empty()) EXPECT_TRUE(std::isnan(speakers[0].confidence));
    }
}

TEST(GraniteResult, FinalizeChoosesByRequestAndBudgetFollowsAudio) {
    gs::GraniteModel m;
    // The model advertises both word timestamps and diarization, so only the run params decide
    // which parse is used.
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    m.features |= uint64_t(1) << TRANSCRIBE_FEATURE_DIARIZATION;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    gs::ParsedResult r = gs::finalize_granite_result(m, &p, "hi [T:10] there [T:30]", 1000);
    EXPECT_EQ(r.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(r.text, "hi there");
    EXPECT_EQ(r.words.size(), 2u);
    // Text without tags is one word that ends with the audio.
    r = gs::finalize_granite_result(m, &p, "plain words", 1500);
    // Untagged text still yields one word, ending at the 1500 ms of audio.
    ASSERT_EQ(r.words.size(), 1u);
    EXPECT_EQ(r.words[0].t1_ms, 1500);
    // Without word times or speakers: the plain result, one segment over the audio.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    // With timestamps AUTO and diarization off, the speaker tags stay in the text and no speaker
    // segments are made.
    r = gs::finalize_granite_result(m, &p, "[Speaker 1]: as said", 1500);
    EXPECT_EQ(r.timestamps, 0);
    EXPECT_EQ(r.text, "[Speaker 1]: as said");
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 1500);
    EXPECT_TRUE(r.speaker_segments.empty());
    p.diarize = 2;
    // diarize 2 strips the tags and gives one speaker segment per turn.
    r = gs::finalize_granite_result(m, &p, "[Speaker 1]: a [Speaker 2]: b", 1000);
    EXPECT_EQ(r.text, "a b");
    EXPECT_EQ(r.speaker_segments.size(), 2u);

    // 100 ms per audio token: 100 tokens of audio (10 s) give 120, or 360 with word times.
    m.ms_per_audio_token = 100.0;
    p.diarize = 0;
    EXPECT_EQ(gs::granite_predicted_tokens(m, &p, 100), 120);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    EXPECT_EQ(gs::granite_predicted_tokens(m, &p, 100), 360);
    // Zero audio tokens predict zero output tokens.
    EXPECT_EQ(gs::granite_predicted_tokens(m, &p, 0), 0);
    m.ms_per_audio_token = 0.0;
    // With ms_per_audio_token at 0 and no params, the prediction equals the audio token count, 77.
    EXPECT_EQ(gs::granite_predicted_tokens(m, nullptr, 77), 77);
}

} // namespace
