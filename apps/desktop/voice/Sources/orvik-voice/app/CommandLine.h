#pragma once
#include <span>
#include <string_view>

namespace orvik_voice {

inline constexpr std::string_view kAllowFileInputFlag = "--allow-file-input";

// The flag counts only when an argument is exactly it; every other argument is ignored.
bool fileInputAllowed(std::span<const char* const> arguments);

}  // namespace orvik_voice
