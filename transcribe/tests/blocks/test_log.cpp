/*
 * Stands in for the library's log_msg. Each message is formatted and appended, with its level, to
 * one process-wide vector, which logged_containing scans by substring.
 */
#include "test_log.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"

namespace transcribe {

void log_msg(int level, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts output longer than 1023 characters and always null-terminates, so only the
    // first 1023 characters of a long message are stored.
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    blocks_test::logged_lines().push_back({level, buf});
}

} // namespace transcribe

namespace transcribe::blocks_test {

std::vector<LoggedLine>& logged_lines() {
    // A function-local static, so lines persist across tests until someone clears them.
    static std::vector<LoggedLine> lines;
    return lines;
}

bool logged_containing(const std::string& part) {
    for (const auto& l : logged_lines())
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

} // namespace transcribe::blocks_test
