#pragma once
// What the tokenizer needs of Unicode: a strict UTF-8 decoder, an encoder, code-point classes
// and the byte-to-character map of byte-level vocabularies. Malformed text raises
// std::invalid_argument, which the C interface reports as a back-end error.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace transcribe::unicode {

constexpr uint16_t FLAG_UNDEFINED = 0x0001;
constexpr uint16_t FLAG_NUMBER = 0x0002;
constexpr uint16_t FLAG_LETTER = 0x0004;
constexpr uint16_t FLAG_SEPARATOR = 0x0008;
constexpr uint16_t FLAG_ACCENT_MARK = 0x0010;
constexpr uint16_t FLAG_PUNCTUATION = 0x0020;
constexpr uint16_t FLAG_SYMBOL = 0x0040;
constexpr uint16_t FLAG_CONTROL = 0x0080;
constexpr uint16_t FLAG_WHITESPACE = 0x0100;

namespace data {
// The 25 white-space code points of the pre-tokenisers.
extern const std::unordered_set<uint32_t> set_whitespace;
} // namespace data

// Flags per code point: one array read for the Basic Multilingual Plane, the ranges beyond.
struct FlagsTable {
    std::vector<std::pair<uint32_t, uint16_t>> ranges;
    std::vector<uint16_t> bmp; // 65,536 entries
};
const FlagsTable& flags_table();

// The byte encoder of byte-level vocabularies: printable bytes stand for themselves, the 68
// others for U+0100 onwards in increasing order.
struct ByteMap {
    std::array<std::string, 256> utf8;
    std::array<uint32_t, 256> cpt;
    std::unordered_map<uint32_t, uint8_t> byte_of;
};
const ByteMap& byte_map();

// Length of the sequence a lead byte starts, from its high four bits (a continuation byte gives 1).
size_t len_utf8(uint8_t byte);
std::string cpt_to_utf8(uint32_t cpt);
// Decodes the code point at `offset` and moves `offset` past it.
uint32_t cpt_from_utf8(std::string_view text, size_t& offset);
std::vector<uint32_t> cpts_from_utf8(std::string_view text);
// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
uint16_t flags_from_cpt(uint32_t cpt);
// The byte whose map character is exactly `character`, or -1.
int unicode_to_byte(std::string_view character);

} // namespace transcribe::unicode
