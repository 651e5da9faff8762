#pragma once
// The real orvik-calendar program, driven over its standard input and output.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvik::calendar::testing {

class HelperProcess {
public:
    // Starts the program with these environment variables added to the test's own.
    explicit HelperProcess(const std::map<std::string, std::string>& environment);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    void send(const std::string& line);
    // The next line of output, or nothing when none came within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void closeInput();
    // The exit status, or nothing when the program had not ended within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything the program wrote to its standard error; call once it has ended.
    std::string errorOutput();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string buffered_;
    bool exited_ = false;
};

// Path of the program under test.
std::string helperBinary();

} // namespace orvik::calendar::testing
