/*
 * Tests the UTF-8 helpers and tables in transcribe::unicode with literal byte strings. It covers
 * lengths from lead bytes, decoder errors that name the expected sequence length, and a decoder
 * looser than the separate validity check. It also covers encoder round trips, the sorted code
 * point flag table, and the byte map that byte-level vocabularies spell their pieces with.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "text/unicode.h"

using namespace transcribe::unicode;

namespace {

// Builds a string from byte values, so sequences such as 0xC3 0x41 can be written without escape
// pitfalls.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Returns the decoder's exception message, or "no error" when decoding succeeds.
std::string decode_error(const std::string& text) {
    try {
        cpts_from_utf8(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

// The length comes from the lead byte alone: continuation bytes count as 1 and 0xF8 as 4, with no
// validation.
TEST(Utf8, LengthFromLeadByte) {
    EXPECT_EQ(len_utf8(0x41), 1u);
    EXPECT_EQ(len_utf8(0x80), 1u);
    EXPECT_EQ(len_utf8(0xBF), 1u);
    EXPECT_EQ(len_utf8(0xC3), 2u);
    EXPECT_EQ(len_utf8(0xE2), 3u);
    EXPECT_EQ(len_utf8(0xF0), 4u);
    EXPECT_EQ(len_utf8(0xF8), 4u);
}

// A lead byte followed by too few or wrong continuation bytes names its length. A stray
// continuation byte or 0xF8, even after a valid 'a', is a lead-byte error.
TEST(Utf8, MalformedSequencesNameTheirShape) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {bytes({0xC3}), "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xC3, 0x41}), "transcribe::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xE2, 0x82}), "transcribe::unicode: malformed UTF-8 (3-byte)"},
        {bytes({0xF0, 0x9F, 0x98}), "transcribe::unicode: malformed UTF-8 (4-byte)"},
        {bytes({0x80}), "transcribe::unicode: malformed UTF-8 lead byte"},
        {bytes({0x61, 0xF8, 0x80, 0x80, 0x80}), "transcribe::unicode: malformed UTF-8 lead byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error);
}

// The decoder checks shape only, so the over-long C0 80 gives 0 and F4 90 80 80 gives 0x110000.
// The last case mixes one- to four-byte characters.
TEST(Utf8, DecoderAcceptsOverlongAndOutOfRangeValues) {
    EXPECT_EQ(cpts_from_utf8(bytes({0xC0, 0x80})), std::vector<uint32_t>{0});
    EXPECT_EQ(cpts_from_utf8(bytes({0xF4, 0x90, 0x80, 0x80})), std::vector<uint32_t>{0x110000});
    EXPECT_EQ(cpts_from_utf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"),
              (std::vector<uint32_t>{0x61, 0xE9, 0x4E2D, 0x1F600}));
}

TEST(Utf8, ValidityIsTheStandardsNotTheDecoders) {
    // is_valid_utf8 also rejects over-long forms, surrogates and values past U+10FFFF that
    // cpts_from_utf8 accepts. Empty text is valid.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4 \xF4\x8F\xBF\xBF", true},
        {bytes({0xFF}), false},
        {bytes({0x80}), false},                   // a continuation byte alone
        {bytes({'a', 0xC3}), false},              // cut short at the end
        {bytes({0xE2, 0x82, 'x'}), false},        // cut short in the middle
        {bytes({0xC0, 0x80}), false},             // over-long NUL, which the decoder accepts
        {bytes({0xE0, 0x9F, 0xBF}), false},       // over-long three-byte form
        {bytes({0xED, 0xA0, 0x80}), false},       // surrogate
        {bytes({0xF4, 0x90, 0x80, 0x80}), false}, // past U+10FFFF
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, EncoderRoundTripsAndRefusesBeyondTheCodeSpace) {
    // Covers the edges of each encoded length, the surrogate 0xD800 that the encoder accepts, and
    // the last code point. The offset must land exactly at the end of the string.
    for (uint32_t c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string s = cpt_to_utf8(c);
        size_t offset = 0;
        EXPECT_EQ(cpt_from_utf8(s, offset), c);
        EXPECT_EQ(offset, s.size());
    }
    // The message is checked inside, then rethrown so EXPECT_THROW still sees the exception type.
    EXPECT_THROW(
        {
            try {
                cpt_to_utf8(0x110000);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
                throw;
            }
        },
        std::invalid_argument);
}

// Spot checks of flags_from_cpt against fixed values. 0x110000, past the code space, gets no
// flags.
TEST(CodepointFlags, ClassesOfTheTable) {
    struct Case {
        uint32_t cpt;
        uint16_t flags;
    } cases[] = {
        {0x0020, 0x0108}, {0x000A, 0x0180}, {0x0041, 0x0004}, {0x0030, 0x0002}, {0xFFFE, 0x0001},
        {0x1F600, 0x0040}, {0xE000, 0x0080}, {0x2EBF0, 0x0004}, {0x1CC00, 0x0001}, {0x110000, 0x0000},
        {0x3000, 0x0108}, {0x0301, 0x0010}, {0x00A1, 0x0020}, {0x2FFC, 0x0040}, {0x31EF, 0x0040},
        {0xD800, 0x0080}, {0x10FFFF, 0x0001}, {0x10FFFD, 0x0080}, {0x0085, 0x0180}, {0x2028, 0x0108},
    };
    for (const auto& c : cases) EXPECT_EQ(flags_from_cpt(c.cpt), c.flags) << std::hex << c.cpt;
}

// The table holds (start, flags) pairs in strictly rising order. Neighbours never carry equal
// flags, and the last entry, at 0x110000 with flags 0, ends it.
TEST(CodepointFlags, TableIsWellFormed) {
    const auto& ranges = flags_table().ranges;
    ASSERT_EQ(ranges.size(), 2273u);
    EXPECT_EQ(ranges.front(), std::make_pair(0u, FLAG_CONTROL));
    EXPECT_EQ(ranges.back(), std::make_pair(0x110000u, uint16_t{0}));
    for (size_t i = 1; i < ranges.size(); ++i) {
        EXPECT_LT(ranges[i - 1].first, ranges[i].first);
        EXPECT_NE(ranges[i - 1].second, ranges[i].second);
    }
    // Every code point has exactly one category flag.
    for (uint32_t c = 0; c <= 0x10FFFF; c += 97) {
        uint16_t category = flags_from_cpt(c) & 0x00FF;
        EXPECT_TRUE(category != 0 && (category & (category - 1)) == 0) << std::hex << c;
    }
}

// Printable bytes keep their own code point, and the rest move above 0xFF: for example 0x00 maps
// to 0x100, 0x20 to 0x120 and 0xAD to 0x143.
TEST(ByteMap, PrintableBytesStandForThemselvesTheRestShiftUp) {
    const ByteMap& m = byte_map();
    EXPECT_EQ(m.cpt[0x21], 0x21u);
    EXPECT_EQ(m.cpt[0xAE], 0xAEu);
    EXPECT_EQ(m.cpt[0x00], 0x100u);
    EXPECT_EQ(m.cpt[0x0A], 0x10Au);
    EXPECT_EQ(m.cpt[0x20], 0x120u);
    EXPECT_EQ(m.cpt[0xAD], 0x143u);
    EXPECT_EQ(m.byte_of.size(), 256u);
    // Each of the 256 map strings reads back to its byte.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(unicode_to_byte(m.utf8[b]), b);
}

// Reverse lookup accepts exactly one whole map character. Anything longer, shorter, foreign or
// over-long gives -1.
TEST(ByteMap, ReverseLookupTakesOneWholeMapCharacter) {
    struct Case {
        std::string text;
        int byte;
    } cases[] = {
        {"\xC4\xA0", 0x20},         // 'Ġ'
        {"\xC4\xA0\xC4\xA0", -1},   // two characters
        {"a", 0x61},
        {"\xE4\xB8\xAD", -1},       // '中' is no map character
        {"", -1},
        {"\xC4", -1},               // cut short
        {"\xC1\xA1", -1},           // over-long 'a'
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_to_byte(c.text), c.byte) << c.text;
}
