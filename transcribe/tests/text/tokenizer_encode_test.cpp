/*
 * Exercises Tokenizer::encode on vocabularies built from toy GGUF keys or through
 * load_decode_only_raw_bytes. It covers merge order by rank, the refusal statuses and the log line
 * each one writes, the pre-tokeniser chosen by the pre key, and raw-byte vocabularies ranked by
 * id. It also checks agreement with a reference script's encodings and concurrent use of one const
 * tokenizer.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "log_lines.h"
#include "reference.h"
#include "toy_tokenizer.h"

using transcribe::Tokenizer;
using text_test::ToyVocab;
using Ids = std::vector<int32_t>;

namespace {

// Returns the ids whatever the status, so refusal cases can be called just for their status and
// log lines. The failure message carries the input text.
Ids encode(const Tokenizer& tok, const std::string& text, transcribe_status expected = TRANSCRIBE_STATUS_OK) {
    Ids ids = {777}; // the output is emptied first
    EXPECT_EQ(tok.encode(text, ids), expected) << text;
    return ids;
}

// Pieces a, b, c and d take ids 0 to 3, and extra pieces follow from 4. The model defaults to
// gpt2, and each merge's rank is its position in the list.
Tokenizer letters(std::vector<std::string> merges, std::vector<std::string> extra = {}) {
    ToyVocab v;
    v.tokens = {"a", "b", "c", "d"};
    v.tokens.insert(v.tokens.end(), extra.begin(), extra.end());
    v.merges = std::move(merges);
    return text_test::load_toy(v);
}

} // namespace

TEST(TokenizerEncode, LowestRankMergesFirstAndLeftBreaksTies) {
    Tokenizer t1 = letters({"a b", "b c"}, {"ab", "bc"}); // ab = 4, bc = 5
    EXPECT_EQ(encode(t1, "abc"), (Ids{4, 2}));
    Tokenizer t2 = letters({"b c", "a b"}, {"ab", "bc"});
    EXPECT_EQ(encode(t2, "abc"), (Ids{0, 5}));
    // Both pairs in "aaa" have rank 0, so the left one merges and leaves aa + a. In "aaaa" the
    // right pair is still intact afterwards, so it merges too.
    Tokenizer t3 = letters({"a a"}, {"aa"});
    EXPECT_EQ(encode(t3, "aaa"), (Ids{4, 0}));
    EXPECT_EQ(encode(t3, "aaaa"), (Ids{4, 4}));
}

TEST(TokenizerEncode, StaleCandidatesAreSkipped) {
    // After "b c" the queued "a b" and "c d" no longer describe neighbours; applying either would
    // leave "ab" or "cd" behind.
    Tokenizer tok = letters({"b c", "a b", "c d", "a bc"}, {"bc", "ab", "cd", "abc"});
    // The ids are bc 4, ab 5, cd 6 and abc 7. Rank 0 gives a|bc|d, whose only listed pair is "a
    // bc" at rank 3, so the result is abc then d.
    EXPECT_EQ(encode(tok, "abcd"), (Ids{7, 3}));
}

TEST(TokenizerEncode, MissingMergedPieceFallsBackToCharacters) {
    Tokenizer tok = letters({"a b"}); // "ab" itself is not a piece
    // The merge applies but yields no piece, so the two characters stay as separate ids.
    EXPECT_EQ(encode(tok, "ab"), (Ids{0, 1}));
    transcribe::testkit::clear_log();
    // A character with no piece of its own refuses the whole text with a load-error status, and
    // one log line quotes it.
    encode(tok, "abz", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(transcribe::testkit::count_logged("tokenizer.encode: byte-fallback piece not in vocab (\"z\")"), 1u);
}

TEST(TokenizerEncode, RefusalsByVocabulary) {
    ToyVocab no_merges;
    no_merges.tokens = {"a"};
    Tokenizer tok = text_test::load_toy(no_merges);
    transcribe::testkit::clear_log();
    // The empty text is refused as well, so the missing-merges check comes before the text is
    // looked at. Each call logs once.
    encode(tok, "a", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    encode(tok, "", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(transcribe::testkit::count_logged(
                  "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"),
              2u);

    ToyVocab pieces;
    pieces.model = "unigram";
    pieces.tokens = {"a"};
    pieces.merges = {"a a"};
    // Merges do not make a unigram vocabulary encodable.
    encode(text_test::load_toy(pieces), "a", TRANSCRIBE_STATUS_NOT_IMPLEMENTED);

    // With merges present, empty text succeeds with no ids and the seeded 777 is gone. Truncated
    // UTF-8 throws instead of returning a status.
    EXPECT_TRUE(encode(letters({"a b"}), "").empty());
    EXPECT_THROW(encode(letters({"a b"}), "a\xC3"), std::invalid_argument);
}

TEST(TokenizerEncode, UnknownPreTokeniserWarnsEachCallAndSplitsAsQwen2) {
    ToyVocab v;
    v.pre = "custom";
    // All 256 map characters are added in byte order, so each byte's id is its own value and "12"
    // becomes id 256.
    for (int b = 0; b < 256; ++b) v.tokens.push_back(transcribe::unicode::byte_map().utf8[b]);
    v.merges = {"1 2"};
    v.tokens.push_back("12");
    Tokenizer tok = text_test::load_toy(v);
    transcribe::testkit::clear_log();
    Ids ids = encode(tok, "12");
    encode(tok, "12");
    EXPECT_EQ(ids, (Ids{'1', '2'})); // one digit per word: "1 2" never applies
    // The warning repeats on every call rather than once per tokenizer.
    EXPECT_EQ(transcribe::testkit::count_logged("tokenizer.encode: unknown tokenizer.ggml.pre \"custom\"; falling back to qwen2"), 2u);
    // Changing pre after loading takes effect on the next encode. gpt2 keeps both digits in one
    // word, so the merge applies.
    tok.pre = "gpt2";
    EXPECT_EQ(encode(tok, "12"), (Ids{256}));
}

TEST(TokenizerEncode, RawByteVocabularyRanksByVocabularyOrder) {
    Tokenizer tok;
    // Each piece's id serves as its rank, so no merge list is given.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a", "b", "c", " ", "bc", "ab", "abc", " a"}, {}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(encode(tok, "abc abc"), (Ids{6, 3, 6})); // " abc" is no piece: " " then "abc"
    EXPECT_EQ(encode(tok, "ab"), (Ids{5}));
    transcribe::testkit::clear_log();
    // A byte with no piece is logged by its hex value.
    encode(tok, "az", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(transcribe::testkit::count_logged("tokenizer.encode: byte 0x7A not in vocab"), 1u);

    // The same raw-byte vocabulary refuses the qwen2 pre-tokeniser with an invalid-argument
    // status.
    tok.pre = "qwen2";
    transcribe::testkit::clear_log();
    encode(tok, "ab", TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe::testkit::count_logged("tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"), 1u);

    ToyVocab chars;
    chars.model = "char";
    chars.tokens = {"a"};
    encode(text_test::load_toy(chars), "a", TRANSCRIBE_STATUS_INVALID_ARGUMENT); // pre defaulted to qwen2
    Tokenizer empty;
    // A tokenizer set to raw bytes without any pieces refuses with a load-error status.
    empty.vocab_kind = transcribe::TokenizerKind::RAW_BYTES;
    encode(empty, "a", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
}

TEST(TokenizerEncode, ByteLevelAgreesWithAnIndependentImplementation) {
    const std::string out = transcribe::testkit::temp_path("bpe_reference.json");
    // The script writes tokens, merges and the expected ids per pre-tokeniser to a temporary JSON
    // file, which is removed once read.
    ASSERT_EQ(transcribe::testkit::run_reference(TEXT_TEST_SCRIPTS "/bpe_reference.py", {out}), 0);
    nlohmann::json ref;
    std::ifstream(out) >> ref;
    std::remove(out.c_str());

    for (const std::string pre : {"qwen2", "gpt2"}) {
        ToyVocab v;
        v.pre = pre;
        v.tokens = ref["tokens"].get<std::vector<std::string>>();
        v.merges = ref["merges"].get<std::vector<std::string>>();
        Tokenizer tok = text_test::load_toy(v);
        const auto& cases = ref["encodings"][pre];
        // More than ten cases are required, so an empty or cut-off reference file cannot pass by
        // having nothing to compare.
        ASSERT_GT(cases.size(), 10u);
        for (const auto& c : cases) {
            std::string text = c["text"].get<std::string>();
            EXPECT_EQ(encode(tok, text), c["ids"].get<Ids>()) << pre << ": " << text;
        }
    }
}

// Four threads each encode and decode 200 times through one const tokenizer and must match the
// single-threaded result. Each thread counts into its own slot, so no counter is written by two
// threads.
TEST(TokenizerEncode, ManyThreadsShareOneTokenizer) {
    ToyVocab v;
    for (int b = 0; b < 256; ++b) v.tokens.push_back(transcribe::unicode::byte_map().utf8[b]);
    v.tokens.insert(v.tokens.end(), {"he", "ll", "hell", "hello"});
    v.merges = {"h e", "l l", "he ll", "hell o"};
    const Tokenizer tok = text_test::load_toy(v);
    // The two-byte character must come back through byte-level decoding exactly as it went in.
    const std::string text = "hello h\xC3\xA9llo, hello world\n";
    const Ids want = encode(tok, text);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Ids ids;
                if (tok.encode(text, ids) != TRANSCRIBE_STATUS_OK || ids != want ||
                    tok.decode(ids.data(), static_cast<int>(ids.size())) != text)
                    ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Ids 0 to 255 are the bytes, then 12 is 256, 123 is 257, 45 is 258 and oW is 259. In the expected
// pieces, qwen2 and tekken keep digits apart so no digit merge applies, while granite and gpt2 let
// the digits merge. Only tekken separates o from W, and the space always stands alone as its map
// character.
TEST(TokenizerEncode, PreTokeniserFollowsThePreKey) {
    ToyVocab v;
    for (int b = 0; b < 256; ++b) v.tokens.push_back(transcribe::unicode::byte_map().utf8[b]);
    v.tokens.insert(v.tokens.end(), {"12", "123", "45", "oW"});
    v.merges = {"1 2", "12 3", "4 5", "o W"};
    const std::string text = "12345 HelloWorld";
    struct Case {
        const char* pre;
        std::string pieces;
    } cases[] = {
        {"qwen2", "1|2|3|4|5|\xC4\xA0|H|e|l|l|oW|o|r|l|d"},
        {"granite", "123|45|\xC4\xA0|H|e|l|l|oW|o|r|l|d"},
        {"tekken", "1|2|3|4|5|\xC4\xA0|H|e|l|l|o|W|o|r|l|d"},
        {"gpt2", "123|45|\xC4\xA0|H|e|l|l|oW|o|r|l|d"},
    };
    for (const auto& c : cases) {
        v.pre = c.pre;
        Tokenizer tok = text_test::load_toy(v);
        std::string pieces;
        // Joins each id's piece text with '|' so the split is visible.
        for (int32_t id : encode(tok, text)) pieces += (pieces.empty() ? "" : "|") + tok.token(id);
        EXPECT_EQ(pieces, c.pieces) << c.pre;
    }
}
