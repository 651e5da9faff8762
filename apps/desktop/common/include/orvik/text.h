#pragma once
// Text helpers shared by the helpers: everything works on UTF-8 strings and counts
// user-perceived characters (extended grapheme clusters).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::text {

bool isValidUtf8(std::string_view s);

// Replaces every ill-formed UTF-8 sequence with U+FFFD; valid text comes back unchanged.
std::string repairUtf8(std::string_view s);

// Number of UTF-16 code units the (valid) text takes.
size_t utf16Length(std::string_view utf8);

// The longest prefix made of whole characters whose UTF-16 length is at most `limit`.
// Stops at the first character that does not fit; never appends a marker.
std::string clipUtf16(std::string_view utf8, long limit);

// Absent for an absent or empty text, otherwise clipUtf16.
std::optional<std::string> clipNonEmpty(const std::optional<std::string>& utf8, long limit);

// Number of characters in the text.
size_t characterCount(std::string_view utf8);

// The first `maxCharacters` characters of the text (all of it when shorter).
std::string prefixCharacters(std::string_view utf8, size_t maxCharacters);

// The longest prefix of whole characters that fits in `maxBytes` bytes of UTF-8.
std::string clipUtf8Bytes(std::string_view utf8, size_t maxBytes);

// Trims Unicode space separators (general category Zs) and tabs from both ends.
std::string_view trimSpaces(std::string_view utf8);

} // namespace orvik::text
