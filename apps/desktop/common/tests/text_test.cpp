#include <gtest/gtest.h>

#include "orvik/text.h"

using namespace orvik::text;

namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";            // U+1F600, two UTF-16 units
const std::string kFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"; // regional indicators F R, one character
const std::string kEAcute = "e\xCC\x81";                   // e + combining acute, one character
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"; // man ZWJ woman

struct ClipCase {
    std::string text;
    long limit;
    std::string expected;
};

} // namespace

TEST(Text, ClipUtf16KeepsWholeCharacters) {
    const ClipCase cases[] = {
        {"hello", 5, "hello"},
        {"hello", 4, "hell"},
        {"", 3, ""},
        {kEmoji + kEmoji, 3, kEmoji},
        {kEmoji + kEmoji, 4, kEmoji + kEmoji},
        {kFlag, 3, ""},
        {kEAcute, 1, ""},
        {"a" + kEAcute + "b", 2, "a"},
        {"a" + kFamily, 4, "a"},
        {"a" + kFamily, 6, "a" + kFamily},
        {"x" + kEmoji + "y", 2, "x"}, // stops at the first character that does not fit
        {"abc", 0, ""},
        {"abc", -3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clipUtf16(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

TEST(Text, ClipNonEmptyTellsAbsentFromEmpty) {
    EXPECT_EQ(clipNonEmpty(std::nullopt, 5), std::nullopt);
    EXPECT_EQ(clipNonEmpty(std::string(), 5), std::nullopt);
    EXPECT_EQ(clipNonEmpty(kFlag, 3), std::optional<std::string>(""));
    EXPECT_EQ(clipNonEmpty(std::string("abc"), 2), std::optional<std::string>("ab"));
}

TEST(Text, RepairReplacesIllFormedSequences) {
    EXPECT_EQ(repairUtf8("plain"), "plain");
    EXPECT_EQ(repairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(repairUtf8("\xC3"), "\xEF\xBF\xBD");                  // truncated sequence
    EXPECT_EQ(repairUtf8("\xED\xA0\x80" "x").substr(0, 3), "\xEF\xBF\xBD"); // encoded surrogate
    EXPECT_TRUE(isValidUtf8(repairUtf8("\xC0\xAF\xF8\x80\x80\x80\x80")));
    EXPECT_TRUE(isValidUtf8(kFamily));
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));
}

TEST(Text, CharacterPrefixAndCounts) {
    std::string s = "ab" + kEAcute + kFlag + kEmoji;
    EXPECT_EQ(characterCount(s), 5u);
    EXPECT_EQ(prefixCharacters(s, 3), "ab" + kEAcute);
    EXPECT_EQ(prefixCharacters(s, 5), s);
    EXPECT_EQ(prefixCharacters(s, 99), s);
    EXPECT_EQ(prefixCharacters(s, 0), "");
    EXPECT_EQ(utf16Length(s), 2u + 2u + 4u + 2u);
    EXPECT_EQ(clipUtf8Bytes("a" + kEAcute, 3), "a");
    EXPECT_EQ(clipUtf8Bytes("a" + kEAcute, 4), "a" + kEAcute);
}

TEST(Text, TrimSpacesTakesSeparatorsAndTabsOnly) {
    EXPECT_EQ(trimSpaces(" \t x y \t "), "x y");
    EXPECT_EQ(trimSpaces("\xC2\xA0\xE2\x80\x83z\xE3\x80\x80"), "z"); // no-break, em and ideographic spaces
    EXPECT_EQ(trimSpaces(" \t "), "");
    EXPECT_EQ(trimSpaces("\nx\n"), "\nx\n"); // line breaks are not space separators
}
