#pragma once
// Test stand-in for the library's log sink: keeps every line so tests can look for them.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::test {

struct LogLine {
    int level;
    std::string text;
};

std::vector<LogLine>& captured_log();
void clear_log();
// True when a line at `level` (0: any) contains `needle`.
bool logged(const std::string& needle, int level = 0);

// Sets (or, with a null value, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace transcribe::test
