/*
 * Checks Tokenizer::decode on toy vocabularies of each kind. Unigram pieces turn word markers into
 * spaces, and a whole piece written as <0x plus two hex digits plus > becomes that one byte.
 * Byte-level pieces turn each map character back into its byte, and raw-byte pieces are joined
 * exactly as stored. Ids outside the vocabulary are skipped, and a null buffer or a count of zero
 * or less gives an empty string.
 */
#include <gtest/gtest.h>

#include "toy_tokenizer.h"

using transcribe::Tokenizer;
using text_test::ToyVocab;

namespace {

// Adapts a vector to the pointer-and-count form that decode takes.
std::string decode(const Tokenizer& tok, std::vector<int32_t> ids) {
    return tok.decode(ids.data(), static_cast<int>(ids.size()));
}

} // namespace

TEST(TokenizerDecode, WordMarkerPieces) {
    ToyVocab v;
    v.model = "unigram";
    // The ids run from 0 to 11, so the 12 in the last case is past the end and is skipped like -1.
    // Piece 6 shows that every marker becomes a space, not only a leading one. Pieces 10 and 11
    // each give one byte, and together they form one two-byte character.
    v.tokens = {"\xE2\x96\x81Hello", "\xE2\x96\x81world", "<0x21>", "<0X21>", "<0xg1>", "<0x0a>", "a\xE2\x96\x81\xE2\x96\x81" "b",
                "\xE2\x96", "<0x2>", "<0xC3><0xA9>", "<0xC3>", "<0xA9>"};
    Tokenizer tok = text_test::load_toy(v);
    struct Case {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {{0, 1, 2}, " Hello world!"},
        {{3}, "<0X21>"},
        {{4}, "<0xg1>"},
        {{5}, "\n"},
        {{6}, "a  b"},
        {{7, 0}, "\xE2\x96 Hello"}, // a cut marker stays as bytes
        {{8}, "<0x2>"},
        {{9}, "<0xC3><0xA9>"},
        {{10, 11}, "\xC3\xA9"},
        {{-1, 0, 12, 1}, " Hello world"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(tok, c.ids), c.text);
}

TEST(TokenizerDecode, ByteLevelPieces) {
    ToyVocab v;
    v.model = "gpt2";
    v.tokens = {"\xC4\xA0hello", "\xC3\xA9", "\xE4\xB8\xAD", "<|endoftext|>", "\xC4", "\xC4\x8A"};
    v.merges = {"a b"};
    Tokenizer tok = text_test::load_toy(v);
    tok.add_special_piece("<|extra|>", 6);
    struct Case {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {{0}, " hello"},
        {{1}, "\xE9"},                      // the map character of byte E9
        {{2}, "\xE4\xB8\xAD"},              // no map character: its own bytes
        {{3}, "<|endoftext|>"},             // specials decode like any piece
        {{4, 0}, "\xC4 hello"},             // a cut character is kept as it is
        {{5}, "\n"},
        {{0, 6, 7, -5}, " hello"},          // ids past the pieces, specials included, are skipped
    };
    for (const auto& c : cases) EXPECT_EQ(decode(tok, c.ids), c.text);
    EXPECT_EQ(tok.decode(nullptr, 3), "");
    int32_t id = 0;
    EXPECT_EQ(tok.decode(&id, 0), "");
    EXPECT_EQ(tok.decode(&id, -1), "");
}

TEST(TokenizerDecode, RawBytePiecesConcatenate) {
    ToyVocab v;
    v.model = "char";
    v.tokens = {"\xE2\x96\x81", "<0x21>", "\xC4\xA0", "x"};
    Tokenizer tok = text_test::load_toy(v);
    // Under the char model no piece is interpreted: the marker, the byte form and the map
    // character all come out as stored.
    EXPECT_EQ(decode(tok, {0, 1, 2, 3}), "\xE2\x96\x81<0x21>\xC4\xA0x");
}
