#pragma once
// Collects the library's log lines so a test can look for one.
#include <string>
#include <vector>

namespace moonshine_test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool contains(const std::string& text) const { return count(text) > 0; }
    int count(const std::string& text) const;
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

} // namespace moonshine_test
