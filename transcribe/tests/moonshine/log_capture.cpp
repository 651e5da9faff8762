/*
 * Routes the library's log output into the capture object for as long as the object lives, and
 * answers substring queries over the lines gathered so far. The log sink is one global setting: a
 * new capture replaces the previous sink, and destroying any capture clears it.
 */
#include "log_capture.h"

#include "transcribe.h"

namespace moonshine_test {
namespace {

// A null message is stored as an empty line, so the line count still matches the number of log
// calls.
void collect(transcribe_log_level, const char* text, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(text ? text : "");
}

} // namespace

LogCapture::LogCapture() { transcribe_log_set(&collect, &lines_); }
LogCapture::~LogCapture() { transcribe_log_set(nullptr, nullptr); }

// Counts the lines that contain the text, not how often it occurs within one line.
int LogCapture::count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

} // namespace moonshine_test
