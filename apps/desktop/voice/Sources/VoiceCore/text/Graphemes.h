#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text.
#include <cstddef>
#include <string_view>
#include <vector>

namespace voicecore {

// The text cut into its characters, in order. (Counting and cutting whole characters is
// orvik::text's characterCount and prefixCharacters.)
std::vector<std::string_view> graphemes(std::string_view text);

}  // namespace voicecore
