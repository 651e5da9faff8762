#pragma once
// Shared helpers of the core tests: a capturing log sink and small fixture files.
#include <string>
#include <vector>

namespace transcribe::test {

struct LogLine {
    int level;
    std::string text;
};

// Routes the library's sink into a list the test can inspect (installed on first use).
void capture_log();
std::vector<LogLine>& captured_log();
void clear_log();
// True when a captured line at `level` (0: any) contains `needle`.
bool logged(const std::string& needle, int level = 0);
// How many captured lines contain `needle`.
int count_logged(const std::string& needle);

// Writes raw bytes to a fresh temporary file and returns its path.
std::string write_bytes(const std::string& stem, const std::string& bytes);

} // namespace transcribe::test
