#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::mac {

// Bounds on everything the helper reports; text limits count UTF-16 code units.
namespace Limits {
inline constexpr std::int64_t readNodes = 5000;
inline constexpr std::int64_t readDepth = 30;
inline constexpr std::int64_t role = 100;
inline constexpr std::int64_t title = 300;
inline constexpr std::int64_t value = 400;
inline constexpr std::int64_t action = 60;
inline constexpr std::int64_t actionCount = 20;
inline constexpr std::int64_t ancestors = 3;
inline constexpr std::int64_t windows = 50;
inline constexpr std::int64_t apps = 200;
inline constexpr std::int64_t appName = 200;
inline constexpr std::int64_t bundleId = 200;
inline constexpr std::int64_t path = 4096;
inline constexpr std::int64_t teamId = 20;
inline constexpr std::int64_t message = 500;
inline constexpr std::int64_t refNumberMax = 999999999;
}  // namespace Limits

// Longest prefix of whole grapheme clusters that fits `limit` UTF-16 code units.
std::string clip(std::string_view text, std::int64_t limit);

// Absent for an absent or empty text, the clipped text otherwise.
std::optional<std::string> clipNonEmpty(const std::optional<std::string>& text, std::int64_t limit);

// The first Limits::actionCount names, each clipped to Limits::action.
std::vector<std::string> clippedActions(const std::vector<std::string>& names);

std::int64_t utf16Length(std::string_view text);

// Equality under Unicode canonical equivalence (precomposed == decomposed), nothing else folded.
bool sameText(std::string_view a, std::string_view b);
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Same length and the same texts, in order, under that equality.
bool sameTextLists(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Menu titles match the way the platform's case-insensitive compare does: trimmed of white
// space and line ends, canonically equivalent, case folded.
bool titlesMatchLoosely(std::string_view itemTitle, std::string_view pathTitle);

}  // namespace orvik::mac
