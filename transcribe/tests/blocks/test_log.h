#pragma once
// The block tests link this capturing log sink in place of the library's.
#include <string>
#include <vector>

namespace transcribe::blocks_test {

struct LoggedLine {
    int level;
    std::string text;
};

std::vector<LoggedLine>& logged_lines();
bool logged_containing(const std::string& part);

} // namespace transcribe::blocks_test
