#pragma once
// The log lines a test binary has seen, kept in one list whichever way they were caught:
// through the library's public sink (log_capture.h) or through a stand-in for the internal
// log functions in tests that link only their area's objects (orvik_testkit_log_standin).
#include <string>
#include <vector>

namespace transcribe::testkit {

struct LogLine {
    int level;
    std::string text;
};

// Appends one line; called by the capturing sinks, safe from any thread.
void record_log(int level, const char* text);

// The lines kept so far, oldest first. Read it only while nothing else is logging.
std::vector<LogLine>& captured_log();
void clear_log();
// True when a kept line at `level` (0: any) contains `needle`.
bool logged(const std::string& needle, int level = 0);
// How many kept lines contain `needle`.
int count_logged(const std::string& needle);
// Every kept line, one per text line, for failure messages.
std::string log_text();

} // namespace transcribe::testkit
