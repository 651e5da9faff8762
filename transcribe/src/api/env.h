#pragma once
// Environment switches of the library (TRANSCRIBE_*).
#include <optional>
#include <string>

namespace transcribe::env {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> str(const char* name);
// On when set, not empty and not starting with "0" (so "0" and "0x" are off, "false" is on).
bool flag(const char* name);

} // namespace transcribe::env
