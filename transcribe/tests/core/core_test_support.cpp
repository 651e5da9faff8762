/*
 * Captures the library's log lines into a process-wide list and writes raw bytes to temporary
 * files. capture_log installs on_line as the sink once. on_line appends under g_mutex, and logged,
 * count_logged and clear_log search or empty the same list under that lock.
 */
#include "core_test_support.h"

#include <fstream>
#include <mutex>

#include "gguf_fixture.h"
#include "transcribe.h"

namespace transcribe::test {
namespace {

std::mutex g_mutex;

void on_line(transcribe_log_level level, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null text is stored as an empty string.
    captured_log().push_back({int(level), text ? text : ""});
}

} // namespace

void capture_log() {
    static std::once_flag once;
    // call_once stops repeated calls from installing the sink again.
    std::call_once(once, [] { transcribe_log_set(on_line, nullptr); });
}

std::vector<LogLine>& captured_log() {
    static std::vector<LogLine> lines;
    return lines;
}

void clear_log() {
    std::lock_guard<std::mutex> lock(g_mutex);
    captured_log().clear();
}

bool logged(const std::string& needle, int level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const LogLine& l : captured_log())
        if ((level == 0 || l.level == level) && l.text.find(needle) != std::string::npos) return true;
    return false;
}

int count_logged(const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (const LogLine& l : captured_log())
        if (l.text.find(needle) != std::string::npos) ++n;
    return n;
}

std::string write_bytes(const std::string& stem, const std::string& bytes) {
    const std::string path = testkit::temp_path(stem);
    // The temporary stream closes at the end of the statement, so the bytes are flushed before the
    // path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

} // namespace transcribe::test
