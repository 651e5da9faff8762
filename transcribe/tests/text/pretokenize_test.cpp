/*
 * Tests the four pretokenizers and the raw-byte GPT-2 variant on fixed splits, empty input,
 * malformed UTF-8 and agreement with a Python reference over generated texts. Expected words are
 * written as plain bytes and passed through mapped before comparison, because the splitters return
 * map characters. unmapped converts the other way, only for failure messages. The reference test
 * writes texts to a JSON file, runs the script with input and output paths, and reads back its
 * words per splitter name.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "gguf_fixture.h"
#include "text/pretokenize.h"
#include "reference.h"
#include "toy_tokenizer.h"

using namespace transcribe::unicode;
using Words = std::vector<std::string>;

namespace {

// Map-character words back to their bytes, for readable failure messages.
Words unmapped(const Words& words) {
    Words out;
    for (const auto& w : words) {
        std::string bytes;
        for (size_t i = 0; i < w.size();) {
            // len_utf8 gives the sequence length from the lead byte. Each map character stands for
            // one byte, so the loop steps one character at a time.
            size_t len = len_utf8(static_cast<uint8_t>(w[i]));
            bytes.push_back(static_cast<char>(unicode_to_byte(w.substr(i, len))));
            i += len;
        }
        out.push_back(bytes);
    }
    return out;
}

Words mapped(const Words& words) {
    Words out;
    for (const auto& w : words) out.push_back(text_test::to_map_chars(w));
    return out;
}

struct SplitCase {
    const char* name;
    Words (*split)(std::string_view);
    std::string text;
    Words words;
};

} // namespace

TEST(Pretokenize, SplitsOfKnownTexts) {
    // In "x  y" the space next to the word joins it and the other stands alone. Granite groups
    // digits in threes (1234567 becomes 123, 456, 7) where qwen2 splits each digit. Tekken keeps
    // the capital run of "XMLParser" as one word.
    const SplitCase cases[] = {
        {"qwen2", pretokenize_qwen2, "Hello world", {"Hello", " world"}},
        {"qwen2", pretokenize_qwen2, "don't", {"don", "'t"}},
        {"qwen2", pretokenize_qwen2, "DON'T", {"DON", "'T"}},
        {"qwen2", pretokenize_qwen2, "2024", {"2", "0", "2", "4"}},
        {"qwen2", pretokenize_qwen2, "a...b", {"a", "...", "b"}},
        {"qwen2", pretokenize_qwen2, "x  y", {"x", " ", " y"}},
        {"qwen2", pretokenize_qwen2, "x\n\n  y", {"x", "\n\n", " ", " y"}},
        {"qwen2", pretokenize_qwen2, "end  ", {"end", "  "}},
        {"qwen2", pretokenize_qwen2, "ok!\n", {"ok", "!\n"}},
        {"granite", pretokenize_granite, "1234567", {"123", "456", "7"}},
        {"granite", pretokenize_granite, "ok!\n", {"ok", "!", "\n"}},
        {"gpt2", pretokenize_gpt2, "DON'T", {"DON", "'", "T"}},
        {"gpt2", pretokenize_gpt2, "x   y", {"x", " ", " ", " y"}},
        {"gpt2", pretokenize_gpt2, "x\n", {"x", "\n"}},
        {"gpt2", pretokenize_gpt2, "a\t\t b", {"a", "\t", "\t", " b"}},
        {"gpt2", pretokenize_gpt2, "a \t\t", {"a", " \t\t"}},
        {"gpt2", pretokenize_gpt2, "\t", {"\t"}},
        {"gpt2", pretokenize_gpt2, "12 345", {"12", " 345"}},
        {"gpt2", pretokenize_gpt2, "we're", {"we", "'re"}},
        {"tekken", pretokenize_tekken, "HelloWorld", {"Hello", "World"}},
        {"tekken", pretokenize_tekken, "XMLParser", {"XMLParser"}},
        {"tekken", pretokenize_tekken, "\xC3\x89" "COLE", {"\xC3\x89", "COLE"}},
        {"tekken", pretokenize_tekken, "a/b", {"a", "/b"}},
        {"tekken", pretokenize_tekken, "don't", {"don", "'t"}},
        {"tekken", pretokenize_tekken, "HELLO Hello", {"HELLO", " Hello"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.split(c.text), mapped(c.words)) << c.name << ": " << c.text;
    // The raw-byte variant returns plain bytes, so its expected words need no mapping.
    EXPECT_EQ(pretokenize_gpt2_raw_bytes("x\xC3\xA9  y"), (Words{"x\xC3\xA9", " ", " y"}));
}

TEST(Pretokenize, EmptyTextGivesNoWords) {
    for (auto split : {pretokenize_qwen2, pretokenize_granite, pretokenize_tekken, pretokenize_gpt2,
                       pretokenize_gpt2_raw_bytes})
        EXPECT_TRUE(split("").empty());
}

TEST(Pretokenize, BadTextRaisesTheDecoderError) {
    for (auto split : {pretokenize_qwen2, pretokenize_granite, pretokenize_tekken, pretokenize_gpt2,
                       pretokenize_gpt2_raw_bytes}) {
        // A text ending in an incomplete multi-byte sequence must throw. The second text must
        // throw with the exact message given in the check.
        EXPECT_THROW(split("ok \xC3"), std::invalid_argument);
        try {
            split("a\xF4\x90\x80\x80");
            ADD_FAILURE() << "a code point beyond U+10FFFF was written back";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
        }
    }
}

namespace {

// Fragments that exercise every rule: contractions in both cases, capital runs, letters outside
// ASCII (Lt, Lm, Lo), marks, digits of several kinds, white space of several kinds, line ends,
// solidi, punctuation and symbols, control, private-use and unassigned code points.
const std::vector<std::string> FRAGMENTS = {
    "Hello", "world", "DON'T", "don't", "'s", "'S", "'re", "'RE", "'ve", "'ll", "'Ll", "'m", "'d", "'x", "'",
    "'\xC5\xBFt", // the long s folds to "s" only under full Unicode case folding
    "XMLParser", "HelloWorld", "\xC3\x89" "COLE", "\xC3\xA9" "cole", "stra\xC3\x9F" "e", "\xC7\x85" "ab",
    "\xCA\xB0", "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1", "\xD0\x9C\xD0\xB8\xD1\x80", "\xE4\xB8\xAD\xE6\x96\x87",
    "e\xCC\x81", "\xCC\x81", "A\xCC\x8A" "B", "12345", "7", "\xD9\xA3\xD9\xA4", "\xC2\xB2", "\xE2\x85\xA7",
    " ", " ", " ", "  ", "   ", "\n", "\r\n", "\n\n", "\t", " \n ", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x83",
    "\xC2\x85", "\x0B", "a/b", "/", "//", "...", "!", "?!", ",", "-", "\xE2\x82\xAC", "\xC2\xA9", "$5",
    "\xF0\x9F\x98\x80", "\x01", "\x7F", "\xE2\x80\x8B", "\xEE\x80\x80", "\xCD\xB8", "[x]", "<|en|>", "\"q\"",
};

// Builds n texts of 1 to 14 fragments each from a seeded generator, so the reference and the
// splitters see the same inputs on every run.
std::vector<std::string> generated_texts(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> pick(0, FRAGMENTS.size() - 1);
    std::uniform_int_distribution<int> length(1, 14);
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) {
        std::string t;
        for (int k = length(rng); k > 0; --k) t += FRAGMENTS[pick(rng)];
        texts.push_back(t);
    }
    return texts;
}

} // namespace

TEST(Pretokenize, AgreesWithThePublishedPatterns) {
    // 600 texts from a fixed seed. The script takes the input path and the output path as its two
    // arguments.
    const auto texts = generated_texts(600, 20240611);
    const std::string in = transcribe::testkit::temp_path("pretok_texts.json");
    const std::string out = transcribe::testkit::temp_path("pretok_words.json");
    std::ofstream(in) << nlohmann::json(texts).dump();
    ASSERT_EQ(transcribe::testkit::run_reference(TEXT_TEST_SCRIPTS "/pretokenize_reference.py", {in, out}), 0);
    nlohmann::json expected;
    std::ifstream(out) >> expected;

    const std::pair<const char*, Words (*)(std::string_view)> splitters[] = {
        {"qwen2", pretokenize_qwen2}, {"granite", pretokenize_granite},
        {"tekken", pretokenize_tekken}, {"gpt2", pretokenize_gpt2},
    };
    for (const auto& [name, split] : splitters) {
        size_t mismatches = 0;
        // Reporting stops after three mismatches per splitter to keep failure output short.
        // Records are indexed first by splitter name, then by text index.
        for (size_t i = 0; i < texts.size() && mismatches < 3; ++i) {
            Words want = expected[name][i].get<Words>();
            Words got = split(texts[i]);
            if (got != mapped(want)) {
                ++mismatches;
                ADD_FAILURE() << name << " differs on " << nlohmann::json(texts[i]).dump() << "\n reference "
                              << nlohmann::json(want).dump() << "\n ours      "
                              << nlohmann::json(unmapped(got)).dump();
            }
        }
        // The raw-byte GPT-2 variant is compared with the same reference words, unmapped, on every
        // text and with no mismatch limit.
        if (std::string(name) == "gpt2") {
            for (size_t i = 0; i < texts.size(); ++i)
                EXPECT_EQ(pretokenize_gpt2_raw_bytes(texts[i]), expected[name][i].get<Words>());
        }
    }
    // The temporary files are removed here. The ASSERT above returns early on failure and leaves
    // them behind.
    std::remove(in.c_str());
    std::remove(out.c_str());
}
