/*
 * Tests clip, clipNonEmpty and clippedActions, plus the text comparisons. Lengths are counted in
 * the units noted beside the three constants. Clipping keeps whole characters only: the first
 * character that would cross the limit is dropped along with everything after it. sameText treats
 * canonical equivalents as equal but respects case, while titlesMatchLoosely also ignores case and
 * surrounding whitespace.
 */
#include "MacControlCore/Text.hpp"

#include <gtest/gtest.h>

namespace orvik::mac {
namespace {

const std::string eAcute = "e\xCC\x81";                        // e + combining acute: 2 units, 1 character
const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";     // two regional indicators: 4 units
const std::string grin = "\xF0\x9F\x98\x80";                     // outside the BMP: 2 units

TEST(Clip, KeepsWholeCharactersWithinTheLimit) {
    struct Case {
        std::string text;
        std::int64_t limit;
        std::string expected;
    } cases[] = {
        {"abcde", 5, "abcde"},
        {"abcdef", 5, "abcde"},
        {grin + grin, 3, grin},
        {flag, 3, ""},
        {eAcute, 1, ""},
        {"ab" + eAcute, 3, "ab"},
        {"a" + flag + "b", 4, "a"},  // stops at the first character that does not fit
        {"", 0, ""},
    };
    // Examples: "ab" + eAcute is 4 units, and since e with its accent is one character, a limit of
    // 3 keeps "ab" rather than splitting it. A flag takes 4 units, so any limit below 4 keeps
    // nothing of it.
    for (const Case& c : cases) EXPECT_EQ(clip(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

TEST(Clip, NonEmptyTurnsOnlyEmptyOrAbsentIntoAbsent) {
    EXPECT_EQ(clipNonEmpty(std::string(), 10), std::nullopt);
    EXPECT_EQ(clipNonEmpty(std::nullopt, 10), std::nullopt);
    // Clipping down to nothing still returns a present empty string. Only input that is already
    // empty or absent becomes nullopt.
    EXPECT_EQ(clipNonEmpty(flag, 3), std::optional<std::string>(""));
}

TEST(Clip, ActionsKeepTwentyNamesOfSixtyUnits) {
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i) names.push_back("AXAction" + std::to_string(i));
    // The 61-unit name is cut to 60. In the next name, 59 units plus the two-unit emoji would make
    // 61, so the emoji is dropped. Only the first 20 of the 25 names are kept.
    names[1] = std::string(61, 'x');
    names[2] = std::string(59, 'y') + grin;  // the emoji would straddle unit 60
    const auto kept = clippedActions(names);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept[0], "AXAction0");
    EXPECT_EQ(kept[1], std::string(60, 'x'));
    EXPECT_EQ(kept[2], std::string(59, 'y'));
    EXPECT_EQ(kept[19], "AXAction19");
    EXPECT_TRUE(clippedActions({}).empty());
}

TEST(TextEquality, CanonicalEquivalenceOnly) {
    EXPECT_TRUE(sameText("caf\xC3\xA9", "cafe\xCC\x81"));
    EXPECT_FALSE(sameText("Cafe", "cafe"));
    EXPECT_TRUE(sameOptionalText(std::optional<std::string>(), std::optional<std::string>()));
    EXPECT_FALSE(sameOptionalText(std::optional<std::string>(""), std::optional<std::string>()));
}

TEST(TextEquality, MenuTitlesIgnoreCaseAndSurroundingSpace) {
    EXPECT_TRUE(titlesMatchLoosely("File", " file "));
    EXPECT_TRUE(titlesMatchLoosely("Save As", "SAVE AS"));
    // A trailing newline counts as surrounding whitespace.
    EXPECT_TRUE(titlesMatchLoosely("Save As\xE2\x80\xA6", "save as\xE2\x80\xA6\n"));
    // Case folding and canonical equivalence apply together.
    EXPECT_TRUE(titlesMatchLoosely("R\xC3\xA9sum\xC3\xA9", "RE\xCC\x81SUME\xCC\x81"));
    EXPECT_FALSE(titlesMatchLoosely("Save", "Save As"));
    // Inner spaces still matter.
    EXPECT_FALSE(titlesMatchLoosely("Sa ve", "Save"));
}

}  // namespace
}  // namespace orvik::mac
