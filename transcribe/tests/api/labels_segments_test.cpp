/*
 * Tests two helpers: building a language-id label table from codes, names and alias=code strings,
 * and turning per-frame speaker probabilities into timed segments. The label tests check two
 * things. Codes and aliases both map to the code's position. Every refusal returns
 * TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, logs a family-prefixed line at level 3 and leaves the output
 * table untouched. The segment test traces a small frame-major matrix through probs_to_segments.
 * Times are frame index times frame length, rounded, and each speaker's runs are appended after
 * the previous speaker's.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core_test_support.h"
#include "api/langid_labels.h"
#include "api/speaker_segments.h"

namespace {

using namespace transcribe;
using Strings = std::vector<std::string>;

// An alias indexes the position of the code it names: "eng=en" gives eng → 0 because en is the
// first code, and "ger=de" gives ger → 1.
TEST(LangidLabels, CodesAndAliasesIndexTheirCode) {
    LangidLabels out;
    ASSERT_EQ(build_langid_labels({"en", "de"}, {"English", "German"}, {"eng=en", "ger=de"}, "ecapa_tdnn", out),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out.codes, (Strings{"en", "de"}));
    EXPECT_EQ(out.names, (Strings{"English", "German"}));
    const std::map<std::string, int32_t> expected{{"en", 0}, {"de", 1}, {"eng", 0}, {"ger", 1}};
    EXPECT_EQ(out.index, expected);
}

TEST(LangidLabels, RefusalsLeaveThePreviousTable) {
    testkit::capture_log();
    struct Case {
        Strings codes, names, aliases;
        const char* line;
    };
    // Some expected lines leave out the "fam: label table:" prefix, so the check below matches
    // part of a logged line rather than the whole line.
    const Case cases[] = {
        {{"en", "de", "fr"}, {"English", "German"}, {}, "fam: label table: 3 codes vs 2 names"},
        {{}, {}, {}, "fam: label table: 0 codes vs 0 names"},
        {{"en", ""}, {"English", "?"}, {}, "fam: label table: empty code at index '1'"},
        {{"en", "en"}, {"a", "b"}, {}, "fam: label table: duplicate code 'en'"},
        {{"en", "de"}, {"a", "b"}, {"eng=en", "x=eng"}, "fam: label table: alias names an unknown code 'x=eng'"},
        {{"en", "de"}, {"a", "b"}, {"en=de"}, "fam: label table: alias collides with a code or another alias 'en=de'"},
        {{"en", "de"}, {"a", "b"}, {"e=en", "e=de"}, "alias collides with a code or another alias 'e=de'"},
        {{"en"}, {"a"}, {"=en"}, "fam: label table: malformed alias (want alias=code) '=en'"},
        {{"en"}, {"a"}, {"eng="}, "malformed alias (want alias=code) 'eng='"},
        {{"en"}, {"a"}, {"eng"}, "malformed alias (want alias=code) 'eng'"},
    };
    for (const Case& c : cases) {
        LangidLabels out;
        // A marker value is put in before each call, so a refusal that wrote anything into out
        // would be caught by the last check.
        out.codes = {"kept"};
        testkit::clear_log();
        EXPECT_EQ(build_langid_labels(c.codes, c.names, c.aliases, "fam", out), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << c.line;
        EXPECT_TRUE(testkit::logged(c.line, 3)) << c.line;
        EXPECT_EQ(out.codes, Strings{"kept"});
    }
}

// Speaker column 0 is active from frame 2 to 9, giving 2×80 = 160 to 10×80 = 800 ms. Column 1 is
// active at frame 1 (80–160 ms) and at frames 4–5 (320–480 ms). Frame 3 sits at exactly 0.5, which
// is not above one half, so it splits column 1's runs.
TEST(SpeakerSegments, RunsAboveOneHalfBecomeSegmentsSpeakerBySpeaker) {
    // 10 frames of 80 ms, two speakers, frame-major.
    std::vector<float> p(20, 0.0f);
    for (int f = 2; f < 10; ++f) p[size_t(f) * 2] = 0.9f;  // speaker 1: frame 2 to the end
    p[1 * 2 + 1] = 0.7f;                                   // speaker 2: frame 1
    p[3 * 2 + 1] = 0.5f;                                   // exactly one half is inactive
    p[4 * 2 + 1] = 0.51f;                                  // speaker 2: frames 4-5
    p[5 * 2 + 1] = 0.6f;
    // The entry already in the vector shows that results are appended and the vector is not
    // cleared first.
    std::vector<SpeakerSegmentEntry> out{{1, 2, 9, 0.0f}};
    probs_to_segments(p.data(), 10, 2, 80.0, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].speaker, 9) << "appends without emptying";
    EXPECT_EQ(out[1].t0_ms, 160);
    EXPECT_EQ(out[1].t1_ms, 800);
    EXPECT_EQ(out[1].speaker, 1);
    // These segments come with no confidence, which is reported as NaN.
    EXPECT_TRUE(std::isnan(out[1].confidence));
    EXPECT_EQ(out[2].t0_ms, 80);
    EXPECT_EQ(out[2].t1_ms, 160);
    EXPECT_EQ(out[2].speaker, 2);
    EXPECT_EQ(out[3].t0_ms, 320);
    EXPECT_EQ(out[3].t1_ms, 480);

    std::vector<SpeakerSegmentEntry> rounded;
    const float one = 1.0f;
    // One frame of 2.5 ms ends at 2.5 ms, which rounds to 3.
    probs_to_segments(&one, 1, 1, 2.5, rounded);
    ASSERT_EQ(rounded.size(), 1u);
    EXPECT_EQ(rounded[0].t1_ms, 3) << "half away from zero";
    // A negative frame count adds nothing, so the size stays at 1.
    probs_to_segments(&one, -1, 1, 2.5, rounded);
    EXPECT_EQ(rounded.size(), 1u);
}

} // namespace
