/*
 * Scans the process arguments for the exact flag that permits audio file input instead of a
 * device.
 */
#include "app/CommandLine.h"

namespace orvik_voice {

bool fileInputAllowed(std::span<const char* const> arguments) {
  for (const char* argument : arguments)
    if (argument && std::string_view(argument) == kAllowFileInputFlag) return true;
  return false;
}

}  // namespace orvik_voice
