#pragma once
// The test binary's own log sink: lines are recorded so tests can assert on them.
#include <string>
#include <vector>

namespace text_test {

struct LogLine {
    int level;
    std::string text;
};

// Starts recording afresh; lines logged before are forgotten.
void clear_log();
const std::vector<LogLine>& log_lines();
// The number of recorded lines that contain `needle`.
size_t count_log(const std::string& needle);

} // namespace text_test
