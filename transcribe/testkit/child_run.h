#pragma once
// Runs many short cases, each in a child process of its own under an address-space limit and a
// wall-clock limit, so that a crash, an abort, a runaway allocation or a hang costs one row of a
// table rather than the test binary. A case server (a small program of the test's) forks one
// child per case from a process that has already started, so a case costs a fork, not an exec.
#include <functional>
#include <string>
#include <vector>

namespace transcribe::testkit {

struct ChildLimits {
    // A hard stop for the host's sake: reserved address space counts, so it sits well above
    // what a child may really use (see ChildResult::peak_rss_bytes).
    size_t address_space_bytes = size_t(4) << 30;
    double wall_seconds = 20.0;
};

struct ChildResult {
    enum End { Exited, Signalled, TimedOut, NotStarted } end = NotStarted;
    int code = 0; // the exit code, or the signal
    double seconds = 0.0;
    size_t peak_rss_bytes = 0; // the child's peak resident memory
    // "exit 3", "signal 6 (Aborted)", "over 20 s"
    std::string describe() const;
    // One line of text each way between a case server and its client.
    std::string to_line() const;
    static ChildResult from_line(const std::string& line);
};

// Runs `body` in a forked child under the limits, its standard output and error dropped; the
// child exits with what `body` returns.
ChildResult run_forked(const std::function<int()>& body, const ChildLimits& limits);

// The case server's loop: each line of standard input is a case, run through run_forked, and
// answered with one line on standard output. Returns at the end of the input.
int serve_cases(const std::function<int(const std::string&)>& run_case, const ChildLimits& limits);

// The client: starts `parallel` servers with `command` and hands them `n` cases; prepare(i, slot)
// returns case i's line (slot, below `parallel`, is free for the case's own files until its
// answer comes). A server that dies leaves its cases NotStarted.
std::vector<ChildResult> run_cases(const std::vector<std::string>& command, size_t n, int parallel,
                                   const std::function<std::string(size_t, int)>& prepare);

} // namespace transcribe::testkit
