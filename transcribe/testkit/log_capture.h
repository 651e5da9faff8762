#pragma once
// Catches the lines of the whole library through its public sink, transcribe_log_set. For
// tests that link `transcribe`; the lines land in the list of log_lines.h.
#include <string>

#include "log_lines.h"

namespace transcribe::testkit {

// Installs the catching sink for the rest of the process (once; later calls do nothing).
void capture_log();

// Catches the lines logged while it lives: starts from an empty list and removes the sink
// when it goes. Use either this or capture_log() in one binary, not both.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& text) const { return count(text) > 0; }
    int count(const std::string& text) const { return count_logged(text); }
    std::string all() const { return log_text(); }
};

} // namespace transcribe::testkit
