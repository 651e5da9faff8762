#pragma once
// Small tokenizers built from tokenizer.ggml.* keys written with the test kit's GGUF fixture.
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace text_test {

struct ToyVocab {
    std::string model = "gpt2";
    std::string pre; // empty: key not written
    std::vector<std::string> tokens;
    std::vector<std::string> merges;
    std::vector<int32_t> types;
    int32_t unknown_id = -1, bos_id = -1, eos_id = -1;
};

inline void write_keys(transcribe::testkit::GgufFixture& f, const ToyVocab& v) {
    f.set_str("tokenizer.ggml.model", v.model);
    if (!v.pre.empty()) f.set_str("tokenizer.ggml.pre", v.pre);
    f.set_arr_str("tokenizer.ggml.tokens", v.tokens);
    if (!v.merges.empty()) f.set_arr_str("tokenizer.ggml.merges", v.merges);
    if (!v.types.empty()) f.set_arr_i32("tokenizer.ggml.token_type", v.types);
    if (v.unknown_id >= 0) f.set_i32("tokenizer.ggml.unknown_token_id", v.unknown_id);
    if (v.bos_id >= 0) f.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(v.bos_id));
    if (v.eos_id >= 0) f.set_i32("tokenizer.ggml.eos_token_id", v.eos_id);
}

inline transcribe::Tokenizer load_toy(const ToyVocab& v) {
    transcribe::testkit::GgufFixture f;
    write_keys(f, v);
    transcribe::Tokenizer tok;
    if (tok.load(f.raw()) != TRANSCRIBE_STATUS_OK) throw std::runtime_error("toy tokenizer did not load");
    return tok;
}

// Text as byte-level pieces spell it: every byte replaced by its map character.
inline std::string to_map_chars(const std::string& text) {
    std::string out;
    for (char b : text) out += transcribe::unicode::byte_map().utf8[static_cast<uint8_t>(b)];
    return out;
}

} // namespace text_test
