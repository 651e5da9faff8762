/*
 * Points the library's public log sink at record_log, either once for the whole process or only
 * for a LogCapture's lifetime, after which the sink is removed.
 */
#include "log_capture.h"

#include <mutex>

#include "transcribe.h"

namespace transcribe::testkit {
namespace {

void on_line(transcribe_log_level level, const char* text, void*) { record_log(int(level), text); }

} // namespace

void capture_log() {
    static std::once_flag once;
    std::call_once(once, [] { transcribe_log_set(on_line, nullptr); });
}

LogCapture::LogCapture() {
    clear_log();
    transcribe_log_set(on_line, nullptr);
}

LogCapture::~LogCapture() { transcribe_log_set(nullptr, nullptr); }

} // namespace transcribe::testkit
