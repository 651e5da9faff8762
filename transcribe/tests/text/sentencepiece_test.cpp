/*
 * Tests encode_sentencepiece_bpe on a small letter vocabulary and then against a trained
 * SentencePiece model. pieces renders ids joined by '|', with '?' for <unk> and '_' for MARK, so
 * each expected result reads as a short string. The last test builds a GGUF in memory from the
 * reference script's tokens, scores, types and unknown id, loads it and compares ids text by text.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "gguf_fixture.h"
#include "reference.h"
#include "toy_tokenizer.h"

using transcribe::Tokenizer;
using text_test::ToyVocab;
using Ids = std::vector<int32_t>;

namespace {

const std::string MARK = "\xE2\x96\x81";

Tokenizer letters_vocab(int32_t unknown_id = -1) {
    ToyVocab v;
    v.model = "bpe";
    // Ids: <unk> 0 (type 2), <s> 1 (type 3), MARK 2, single characters 3 to 12, "bc" 13, "ab" 14,
    // and an empty token last.
    v.tokens = {"<unk>", "<s>", MARK, "a", "b", "c", "f", "i", "n", "e", "A", ".", "\x0B", "bc", "ab", ""};
    v.types = {2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    v.unknown_id = unknown_id;
    return text_test::load_toy(v);
}

// The pieces of an encoding joined by '|', "?" standing for the unknown token.
std::string pieces(const Tokenizer& tok, const Ids& ids) {
    std::string out;
    for (int32_t id : ids) {
        if (!out.empty()) out += "|";
        out += tok.token(id) == "<unk>" ? "?" : tok.token(id) == MARK ? "_" : tok.token(id);
    }
    return out;
}

std::string encode(const Tokenizer& tok, const std::string& text, bool collapse = true, int32_t first = 0,
                   int32_t end = -1) {
    // 777 names no token in this vocabulary. Its absence from the result shows the encoder
    // replaces what ids held.
    Ids ids = {777};
    EXPECT_EQ(tok.encode_sentencepiece_bpe(text, ids, first, end, collapse), TRANSCRIBE_STATUS_OK) << text;
    return pieces(tok, ids);
}

} // namespace

TEST(SentencepieceEncode, NormalisesMarksWordsAndMergesByLowestId) {
    Tokenizer tok = letters_vocab();
    // With collapse, runs of white space become one MARK and leading or trailing ones are dropped.
    // Without it, each white-space character gives its own MARK. Every encoding starts with a
    // MARK.
    struct Case {
        std::string text;
        bool collapse;
        std::string pieces;
    } cases[] = {
        {"a  b", true, "_|a|_|b"},
        {"a  b", false, "_|a|_|_|b"},
        {"  a b  ", true, "_|a|_|b"},
        {"a\tb\nc\rb", false, "_|a|_|b|_|c|_|b"},
        {"\xEF\xAC\x81ne", true, "_|f|i|n|e"},  // U+FB01
        {"\xEF\xBC\xA1", true, "_|A"},          // full-width A
        {"\xE2\x80\xA6", true, "_|.|.|."},      // ellipsis
        {"a\xC2\xA0" "b", true, "_|a|_|b"},     // no-break space
        {"a\xE3\x80\x80" "b", true, "_|a|_|b"}, // ideographic space
        {"\x0B", true, "_|\x0B"},               // a vertical tab stays
        {"abc", true, "_|a|bc"},                // "bc" (13) before "ab" (14)
        {"axyb", true, "_|a|?|b"},              // a run of unknown characters gives one unknown
        {"a x b", true, "_|a|_|?|_|b"},
        {"\xE4\xB8\xAD\xE6\x96\x87", true, "_|?"},
        {"a\xFF\x80" "b", true, "_|a|?|b"},    // any bytes are accepted
        {"<s>", true, "_|?"},                   // control pieces are never produced
    };
    for (const auto& c : cases) EXPECT_EQ(encode(tok, c.text, c.collapse), c.pieces) << c.text;
}

TEST(SentencepieceEncode, EmptyResults) {
    Tokenizer tok = letters_vocab();
    EXPECT_EQ(encode(tok, ""), "");
    EXPECT_EQ(encode(tok, "   "), "");
    // Three spaces without collapsing give four marks: the leading one plus one per space.
    EXPECT_EQ(encode(tok, "   ", false), "_|_|_|_");
}

TEST(SentencepieceEncode, IdRangeLimitsMergesAndFindsTheUnknownToken) {
    Tokenizer tok = letters_vocab(0);
    // End 13 excludes "bc", so nothing merges. End 14 allows "bc" but not "ab". With first −5 and
    // end 999, "bc" still merges first because of its lower id, and "a" + "bc" forms no piece.
    EXPECT_EQ(encode(tok, "abc", true, 0, 13), "_|a|b|c");
    EXPECT_EQ(encode(tok, "abc", true, 0, 14), "_|a|bc");
    EXPECT_EQ(encode(tok, "abc", true, -5, 999), "_|a|bc");
    // First 2 excludes ids 0 and 1 from merging, yet "z" still maps to unknown id 0.
    EXPECT_EQ(encode(tok, "abz", true, 2, -1), "_|ab|?"); // unknown from the file's id

    Tokenizer no_unknown = letters_vocab(-1);
    Ids ids;
    // Without an unknown id, an unknown character fails with a load error instead of producing an
    // id.
    EXPECT_EQ(no_unknown.encode_sentencepiece_bpe("abz", ids, 2, -1, true), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // An unknown id that names no token would reach the model as an index.
    Tokenizer bad_unknown = letters_vocab(999);
    EXPECT_EQ(bad_unknown.encode_sentencepiece_bpe("abz", ids, 2, -1, true), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);

    // A vocabulary left at its default model is refused with NOT_IMPLEMENTED.
    ToyVocab gpt2;
    gpt2.tokens = {"a"};
    EXPECT_EQ(text_test::load_toy(gpt2).encode_sentencepiece_bpe("a", ids, 0, -1, true),
              TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

TEST(SentencepieceEncode, AgreesWithSentencepieceOnATrainedModel) {
    const std::string out = transcribe::testkit::temp_path("spm_reference.json");
    // The script writes the tokens, scores, types, unknown id and reference encodings to one JSON
    // file, which is read and removed before any comparison.
    ASSERT_EQ(transcribe::testkit::run_reference(TEXT_TEST_SCRIPTS "/sentencepiece_reference.py", {out}), 0);
    nlohmann::json ref;
    std::ifstream(out) >> ref;
    std::remove(out.c_str());

    transcribe::testkit::GgufFixture f;
    f.set_str("tokenizer.ggml.model", "bpe")
        .set_arr_str("tokenizer.ggml.tokens", ref["tokens"].get<std::vector<std::string>>())
        .set_arr_f32("tokenizer.ggml.scores", ref["scores"].get<std::vector<float>>())
        .set_arr_i32("tokenizer.ggml.token_type", ref["types"].get<std::vector<int32_t>>())
        .set_u32("tokenizer.ggml.unknown_token_id", ref["unknown_id"].get<uint32_t>());
    Tokenizer tok;
    ASSERT_EQ(tok.load(f.raw()), TRANSCRIBE_STATUS_OK);
    // More than 30 encodings are required so that a near-empty reference cannot pass.
    ASSERT_GT(ref["encodings"].size(), 30u);
    for (const auto& c : ref["encodings"]) {
        std::string text = c["text"].get<std::string>();
        Ids ids;
        ASSERT_EQ(tok.encode_sentencepiece_bpe(text, ids, 0, -1, true), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(ids, c["ids"].get<Ids>()) << text;
    }
}
