#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace voicecore {

// Byte length of the first `count` characters of `text` (the whole text when it has fewer).
std::size_t graphemePrefixBytes(std::string_view text, std::size_t count);

// True when `text` has at most `count` characters.
bool hasAtMostGraphemes(std::string_view text, std::size_t count);

// The first `count` characters of `text`.
std::string leadingGraphemes(std::string_view text, std::size_t count);

// The text cut into its characters, in order.
std::vector<std::string_view> graphemes(std::string_view text);

}  // namespace voicecore
