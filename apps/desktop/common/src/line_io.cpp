#include "orvik/line_io.h"

#include <cerrno>
#include <unistd.h>

#include "orvik/text.h"

namespace orvik {

void readLines(int fd, const std::function<void(std::string)>& onLine) {
    std::string pending;
    char buf[65536];
    auto deliver = [&](std::string bytes) {
        if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
        // Requests are text: a stray byte is decoded as a replacement character, so the rest of the
        // line, its id included, still reads.
        std::string line = text::repairUtf8(bytes);
        if (text::trimSpaces(line).empty()) return;
        onLine(std::move(line));
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buf[i] != '\n') continue;
            pending.append(buf + start, i - start);
            deliver(std::move(pending));
            pending.clear();
            start = i + 1;
        }
        pending.append(buf + start, static_cast<size_t>(n) - start);
    }
    if (!pending.empty()) deliver(std::move(pending));
}

bool LineWriter::writeLine(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace orvik
