/*
 * Keeps every caught log line in one process-wide list guarded by one mutex. record_log appends,
 * and clear_log, logged, count_logged and log_text take the same lock. captured_log hands out the
 * list without locking.
 */
#include "log_lines.h"

#include <mutex>

namespace transcribe::testkit {
namespace {

// A function-local static exists from its first use, whatever order static objects are built in.
std::mutex& lines_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

void record_log(int level, const char* text) {
    std::lock_guard<std::mutex> lock(lines_mutex());
    // A null text is kept as an empty line.
    captured_log().push_back({level, text ? text : ""});
}

std::vector<LogLine>& captured_log() {
    static std::vector<LogLine> lines;
    return lines;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(lines_mutex());
    captured_log().clear();
}

bool logged(const std::string& needle, int level) {
    std::lock_guard<std::mutex> lock(lines_mutex());
    for (const LogLine& l : captured_log())
        if ((level == 0 || l.level == level) && l.text.find(needle) != std::string::npos) return true;
    return false;
}

int count_logged(const std::string& needle) {
    std::lock_guard<std::mutex> lock(lines_mutex());
    int n = 0;
    for (const LogLine& l : captured_log())
        if (l.text.find(needle) != std::string::npos) ++n;
    return n;
}

std::string log_text() {
    std::lock_guard<std::mutex> lock(lines_mutex());
    std::string out;
    for (const LogLine& l : captured_log()) out += l.text + "\n";
    return out;
}

} // namespace transcribe::testkit
