// Random bytes and ids: every entry point answers with a status, an empty piece or the
// decoder's invalid-argument error, and never reads outside its data (run under a sanitizer).
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "text/pretokenize.h"
#include "text/prompting.h"
#include "toy_tokenizer.h"

using transcribe::Tokenizer;
using text_test::ToyVocab;

namespace {

// Builds up to 24 pieces. Each piece is either one random byte or, one time in four, a whole hint
// string picked by a random byte modulo the number of hints. This mixes token-like text with
// arbitrary and invalid byte sequences.
std::string random_bytes(std::mt19937& rng) {
    std::uniform_int_distribution<int> length(0, 24);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> pick(0, 3);
    static const std::string hints[] = {"\xE2\x96\x81", "<0x41>", "<|", "|>", "'s", " ", "\xC4\xA0", "[EOS]"};
    std::string s;
    for (int n = length(rng); n > 0; --n) {
        if (pick(rng) == 0)
            s += hints[static_cast<size_t>(byte(rng)) % std::size(hints)];
        else
            s.push_back(static_cast<char>(byte(rng)));
    }
    return s;
}

std::vector<Tokenizer> tokenizers() {
    std::vector<Tokenizer> out;
    ToyVocab byte_level;
    // The byte-level vocabulary holds one token per byte at ids 0 to 255, then a merged token at
    // 256, [EOS] at 257 (the eos id) and a final token whose type is set to 3.
    for (int b = 0; b < 256; ++b) byte_level.tokens.push_back(transcribe::unicode::byte_map().utf8[b]);
    byte_level.tokens.insert(byte_level.tokens.end(), {"\xC4\xA0t", "[EOS]", "<|x|>"});
    byte_level.merges = {"\xC4\xA0 t"};
    byte_level.types.assign(byte_level.tokens.size(), 1);
    byte_level.types.back() = 3;
    byte_level.eos_id = 257;
    out.push_back(text_test::load_toy(byte_level));

    ToyVocab pieces;
    pieces.model = "unigram";
    pieces.tokens = {"<unk>", "\xE2\x96\x81", "a", "<0x41>", "\xE2\x96\x81" "a", "\xE2\x96"};
    pieces.types = {2, 1, 1, 6, 1, 1};
    out.push_back(text_test::load_toy(pieces));

    Tokenizer raw;
    // A decode-only tokenizer built from raw byte pieces, including single bytes that only form a
    // character together. Its pre is set to gpt2.
    raw.load_decode_only_raw_bytes({"a", "b", " ", "ab", "\xC3", "\xA9"}, {-1, 7, 8, 9});
    raw.pre = "gpt2";
    out.push_back(std::move(raw));
    return out;
}

} // namespace

TEST(HostileInput, RandomBytesAndIdsAreHandled) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int32_t> id(-3, 300);
    const auto toks = tokenizers();
    // 400 rounds from the fixed seed 99 give the same texts and ids on every run. Ids range from
    // −3 to 300, beyond every vocabulary here.
    for (int round = 0; round < 400; ++round) {
        const std::string text = random_bytes(rng);
        for (auto split : {transcribe::unicode::pretokenize_qwen2, transcribe::unicode::pretokenize_granite,
                           transcribe::unicode::pretokenize_tekken, transcribe::unicode::pretokenize_gpt2}) {
            // A splitter may throw invalid_argument on bad input. If it returns, its words joined
            // together must equal the text's map-character form.
            try {
                std::string joined;
                for (const auto& w : split(text)) joined += w;
                EXPECT_EQ(joined, text_test::to_map_chars(text)); // words cover the text exactly
            } catch (const std::invalid_argument&) {
            }
        }
        for (const Tokenizer& tok : toks) {
            std::vector<int32_t> ids;
            try {
                // The round trip is checked only when encoding succeeds, and decoding must then
                // give back the original bytes.
                if (tok.encode(text, ids) == TRANSCRIBE_STATUS_OK) {
                    EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), text);
                }
            } catch (const std::invalid_argument&) {
            }
            // Random first and end ids, including negative ones and ones past the vocabulary, must
            // still yield only ids that index pieces. The status is not checked.
            tok.encode_sentencepiece_bpe(text, ids, id(rng), id(rng), round % 2 == 0);
            for (int32_t i : ids) EXPECT_TRUE(i >= 0 && static_cast<size_t>(i) < tok.pieces.size());
            transcribe::prompting::check_plain_text(tok, text, "prompt");
            std::vector<int32_t> random_ids;
            for (int k = 0; k < 8; ++k) random_ids.push_back(id(rng));
            // The results here are ignored. Under a sanitizer, these calls show that out-of-range
            // ids are not used to read past the tables.
            tok.decode(random_ids.data(), static_cast<int>(random_ids.size()));
            for (int32_t i : random_ids) {
                tok.token(i);
                tok.is_control(i);
                tok.is_strippable_special(i);
            }
        }
    }
}
