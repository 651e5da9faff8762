/*
 * Replaces the library's two log functions with versions that format each message and append it,
 * with its level, to one process-wide list that a mutex guards. The test helpers then search or
 * clear that list under the same mutex. ScopedEnv saves an environment variable's earlier value
 * when it is built and puts that value back, or unsets the variable, when it is destroyed.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log.h"

namespace transcribe {

namespace {
std::mutex g_mutex;

#if defined(__GNUC__)
// The attribute lets GCC and Clang check the format string in argument 2 against a va_list.
__attribute__((format(printf, 2, 0)))
#endif
void capture(int level, const char* fmt, va_list ap) {
    char buf[1024];
    // Messages longer than 1023 characters are cut short by vsnprintf, which always writes the
    // terminator.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    // Only the append is serialized. Formatting happens before the lock is taken.
    std::lock_guard<std::mutex> lock(g_mutex);
    test::captured_log().push_back({level, buf});
}
} // namespace

void log_msg(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    capture(level, fmt, ap);
    va_end(ap);
}

// These tests stand in for a host that installed a callback, so host-only lines are kept too.
void log_host_only(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    capture(level, fmt, ap);
    va_end(ap);
}

namespace test {

// The list is built on first use as a function-local static. This function takes no lock itself.
std::vector<LogLine>& captured_log() {
    static std::vector<LogLine> lines;
    return lines;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(g_mutex);
    captured_log().clear();
}

// A level of 0 matches lines of any level. The needle can appear anywhere in a line.
bool logged(const std::string& needle, int level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& l : captured_log())
        if ((level == 0 || l.level == level) && l.text.find(needle) != std::string::npos) return true;
    return false;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into old_ before setenv, because setenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// A variable that did not exist before is unset again rather than left at the test's value.
ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

} // namespace test
} // namespace transcribe
