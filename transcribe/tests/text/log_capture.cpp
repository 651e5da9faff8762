/*
 * Defines the library's log_msg for the test binary. It formats each message and appends it with
 * its level to a mutex-guarded list, which tests clear, count and read.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log.h"

namespace text_test {
namespace {
std::mutex mutex;
std::vector<LogLine> lines;
} // namespace

void clear_log() {
    std::lock_guard lock(mutex);
    lines.clear();
}

// Returns the list without taking the lock, so read it only while nothing else is logging.
const std::vector<LogLine>& log_lines() { return lines; }

size_t count_log(const std::string& needle) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& l : lines) n += l.text.find(needle) != std::string::npos;
    return n;
}

} // namespace text_test

namespace transcribe {

void log_msg(int level, const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    // vsnprintf cuts messages longer than 1023 bytes and always terminates buf.
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::lock_guard lock(text_test::mutex);
    text_test::lines.push_back({level, buf});
}

} // namespace transcribe
