#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hushpane {

// The prompt text keeps at most this many UTF-8 bytes.
inline constexpr std::size_t kReasonMaxBytes = 511;

// UTF-16 units worth reading from a longer string: every unit that can fit, plus one code point after them
// so the cut can tell whether a character continues there.
inline constexpr std::size_t kReasonReadUnits = kReasonMaxBytes + 2;

// UTF-8 of the longest prefix of `text` that fits in `max_bytes` and ends between two characters (grapheme
// clusters); a single character longer than that is cut between code points instead. `complete` says
// whether `text` is the whole string; if not, its end is only read-ahead and never taken as a boundary.
// Lone surrogates become U+FFFD.
std::string cut_on_characters(std::u16string_view text, bool complete, std::size_t max_bytes);

}  // namespace hushpane
