// Tagged transcripts into speaker-attributed timed segments, and what reaches the caller.
#include <gtest/gtest.h>

#include "arch/moss/transcript.h"

namespace {

using namespace transcribe::moss;
using Seg = transcribe_session::SegmentEntry;

// Each case hands try_time a bracketed number of seconds starting at offset 0. On success, ms
// holds the value rounded to the nearest millisecond and after points just past the closing
// bracket. So "[12.3456]" gives 12346 and "[12.3444]" gives 12344. A point without digits on both
// sides, a missing bracket or a stray letter is refused. So is a value whose milliseconds pass the
// long long limit: 9223372036854775 s is 9223372036854775000 ms and fits, but 9223372036854776 s
// does not.
TEST(MossTranscript, TimeMarkers) {
    struct Case {
        const char* text;
        bool ok;
        long long ms;
    };
    const Case cases[] = {
        {"[12.3456]", true, 12346}, {"[12.3444]", true, 12344}, {"[7]", true, 7000},       {"[7.]", false, 0},
        {"[.5]", false, 0},         {"[1.5", false, 0},         {"[1x]", false, 0},        {"[0.05]", true, 50},
        {"[9223372036854775]", true, 9223372036854775000LL}, {"[9223372036854776]", false, 0},
        {"[99999999999999999999]", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both outputs start at values that no success leaves behind, so a passing case shows
        // try_time actually wrote them.
        long long ms = -1;
        size_t after = 0;
        EXPECT_EQ(try_time(c.text, 0, ms, after), c.ok);
        if (c.ok) {
            EXPECT_EQ(ms, c.ms);
            // The whole marker, closing bracket included, is consumed.
            EXPECT_EQ(after, std::string(c.text).size());
        }
    }
}

// One expected segment: its text, start and end in milliseconds, and speaker number, where 0 marks
// text before any tag.
struct Expect {
    const char* text;
    long long t0, t1;
    int speaker;
};

// The cases show the rules. [Sn] with n at least 1, leading zeros allowed, opens a turn, while
// [S0], [s1] and cut-off tags stay as text. A marker just before a tag opens that turn and, if
// alone, also closes the one before. A marker at the very end closes the last turn; any other
// marker stays as text. An unclosed last turn ends at the duration. An end earlier than its start
// is raised to the start. Turn text is trimmed, and the clean text joins the non-empty turns with
// single spaces.
TEST(MossTranscript, ParsesTurnsFromTaggedText) {
    struct Case {
        const char* what;
        const char* text;
        long long duration;
        bool found;
        std::vector<Expect> segments;
        const char* clean;
    };
    const std::vector<Case> cases = {
        {"well-formed", "[0.0][S1]hello there[3.2][4.0][S2]hi[5.5]", 6000, true,
         {{"hello there", 0, 3200, 1}, {"hi", 4000, 5500, 2}}, "hello there hi"},
        {"no times", "[S1]hi [S2]yo", 9000, true, {{"hi", 0, 0, 1}, {"yo", 0, 9000, 2}}, "hi yo"},
        {"no tags", "just words [1.0] here", 5000, false, {}, ""},
        {"marker inside a turn stays", "[S1]a [3.0] b", 5000, true, {{"a [3.0] b", 0, 5000, 1}}, "a [3.0] b"},
        {"final marker closes", "[S2]x[2.5]", 9000, true, {{"x", 0, 2500, 2}}, "x"},
        {"leading text", "intro [1.0][S1]body", 4000, true, {{"intro", 0, 1000, 0}, {"body", 1000, 4000, 1}},
         "intro body"},
        {"empty first turn", "[S1][S1]x", 3000, true, {{"", 0, 0, 1}, {"x", 0, 3000, 1}}, "x"},
        {"leading zeros and unknown tags", "[S01]a[S0]b[s1]c", 1000, true, {{"a[S0]b[s1]c", 0, 1000, 1}},
         "a[S0]b[s1]c"},
        {"times out of order", "[5.0][S1]a[2.0][S2]b", 8000, true, {{"a", 5000, 5000, 1}, {"b", 2000, 8000, 2}},
         "a b"},
        {"truncated tag", "[1.0][S1]a[S", 4000, true, {{"a[S", 1000, 4000, 1}}, "a[S"},
        {"nested brackets", "[S1][[2.0]]x", 4000, true, {{"[[2.0]]x", 0, 4000, 1}}, "[[2.0]]x"},
        {"unopened time pair", "[1.0][2.0][S3]z", 4000, true, {{"[1.0]", 0, 2000, 0}, {"z", 2000, 4000, 3}},
         "[1.0] z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Seg> segs;
        std::vector<transcribe::SpeakerSegmentEntry> spk;
        // Preset so the no-tag case can show that a false return leaves the caller's clean text
        // alone.
        std::string clean = "untouched";
        // ASSERT, so a wrong found value stops the case before segment indices are compared.
        ASSERT_EQ(parse_diarized_transcript(c.text, c.duration, segs, spk, clean), c.found);
        if (!c.found) {
            EXPECT_EQ(clean, "untouched");
            continue;
        }
        ASSERT_EQ(segs.size(), c.segments.size());
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].text, c.segments[i].text) << i;
            EXPECT_EQ(segs[i].t0_ms, c.segments[i].t0) << i;
            EXPECT_EQ(segs[i].t1_ms, c.segments[i].t1) << i;
            EXPECT_EQ(segs[i].speaker, c.segments[i].speaker) << i;
        }
        EXPECT_EQ(clean, c.clean);
    }
}

TEST(MossTranscript, PolicyKeepsSpeakersOnlyWithDiarizeAndTimesUnlessNone) {
    // Holds just the fields install_transcript writes; result_timestamps starts at -1 so each
    // block shows it was set.
    struct Target {
        std::string raw_text, text;
        std::vector<Seg> segments;
        std::vector<transcribe::SpeakerSegmentEntry> speaker_segments;
        int32_t result_timestamps = -1;
    };
    // Parses to a at 0–1000 ms for speaker 1 and b at 1500–2000 ms for speaker 2.
    const std::string text = "[0.0][S1]a[1.0][1.5][S2]b[2.0]";
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    {
        Target t;
        // With diarize on and timestamps 0, speakers are kept but every time is zeroed, and
        // result_timestamps reports 0.
        p.diarize = 2;
        p.timestamps = 0;
        install_transcript(t, &p, text, 3000);
        ASSERT_EQ(t.segments.size(), 2u);
        EXPECT_EQ(t.segments[1].speaker, 2);
        EXPECT_EQ(t.segments[1].t0_ms, 0);
        ASSERT_EQ(t.speaker_segments.size(), 2u);
        EXPECT_EQ(t.speaker_segments[1].t1_ms, 0);
        EXPECT_EQ(t.result_timestamps, 0);
        EXPECT_EQ(t.text, "a b");
    }
    {
        Target t;
        // With diarize off and timestamps on, speakers drop to 0, no speaker segments are made,
        // times are kept, and result_timestamps reports 2.
        p.diarize = 0;
        p.timestamps = 1;
        install_transcript(t, &p, text, 3000);
        EXPECT_EQ(t.segments[1].speaker, 0);
        EXPECT_EQ(t.segments[1].t0_ms, 1500);
        EXPECT_TRUE(t.speaker_segments.empty());
        EXPECT_EQ(t.result_timestamps, 2);
    }
    {
        Target t;
        // p still carries diarize 0 and timestamps 1. Untagged text becomes one segment spanning
        // 0–3000 ms, yet result_timestamps is 0.
        install_transcript(t, &p, "plain words", 3000);
        ASSERT_EQ(t.segments.size(), 1u);
        EXPECT_EQ(t.segments[0].t1_ms, 3000);
        EXPECT_EQ(t.text, "plain words");
        EXPECT_EQ(t.result_timestamps, 0);
    }
    {
        Target t;
        // Without params the times are zeroed and no speaker segments are made.
        install_transcript(t, nullptr, text, 3000);
        EXPECT_EQ(t.segments[0].t1_ms, 0);
        EXPECT_TRUE(t.speaker_segments.empty());
    }
}

} // namespace
