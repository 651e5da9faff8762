#pragma once
// Shared helpers of the core tests: the library's log lines (caught by the test kit) and
// small fixture files.
#include <string>

#include "log_capture.h"

namespace transcribe::test {

// Writes raw bytes to a fresh temporary file and returns its path.
std::string write_bytes(const std::string& stem, const std::string& bytes);

} // namespace transcribe::test
