#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hushpane {

// The prompt text keeps at most this many UTF-8 bytes.
inline constexpr std::size_t kReasonMaxBytes = 511;

// Bytes worth reading of a longer string: the budget plus one whole code point after it, so the cut can tell
// whether a character continues past the budget. Node writes whole code points only, so every code point that
// starts inside the budget arrives whole.
inline constexpr std::size_t kReasonReadBytes = kReasonMaxBytes + 4;

// The longest prefix of `utf8` (a read of at most kReasonReadBytes bytes of the reason) that fits in
// kReasonMaxBytes and ends between two characters (grapheme clusters); bytes past the budget only decide
// where a character ends. A single character longer than the budget is cut between code points instead, so
// a reason that was not empty never becomes empty.
std::string cut_reason(std::string_view utf8);

}  // namespace hushpane
