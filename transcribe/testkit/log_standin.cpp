// Stands in for the library's internal log functions in tests that link only their area's
// objects, so every line is kept for the assertions instead of going to a sink.
#include <cstdarg>
#include <cstdio>

#include "debug/log.h"
#include "log_lines.h"

namespace transcribe {
namespace {

#if defined(__GNUC__)
__attribute__((format(printf, 2, 0)))
#endif
void keep(int level, const char* fmt, va_list ap) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    testkit::record_log(level, buf);
}

} // namespace

void log_msg(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep(level, fmt, ap);
    va_end(ap);
}

// These tests stand in for a host that installed a callback, so host-only lines are kept too.
void log_host_only(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    keep(level, fmt, ap);
    va_end(ap);
}

} // namespace transcribe
