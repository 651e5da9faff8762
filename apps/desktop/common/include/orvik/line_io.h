#pragma once
// Line input and output on the standard streams, as every helper speaks it: one JSON
// object per line.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik {

// Reads lines of UTF-8 text from `fd` until end of input. Each line loses its line end (LF or
// CR LF) and has every ill-formed byte sequence replaced with U+FFFD; a line that is empty once
// spaces and tabs are trimmed is skipped. The line handed on is otherwise the line as read,
// untrimmed. A last line without a line end is still delivered.
void readLines(int fd, const std::function<void(std::string)>& onLine);

// Writes whole lines: each call appends a line feed and writes every byte before another
// line may start, however long the line and however the writes are split.
class LineWriter {
public:
    explicit LineWriter(int fd = 1) : fd_(fd) {}
    // False when the stream can no longer be written.
    bool writeLine(std::string_view line);

private:
    int fd_;
    std::mutex mutex_;
};

} // namespace orvik
