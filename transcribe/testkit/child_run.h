#pragma once
// Runs many short child processes, a few at a time, each under an address-space limit and a
// wall-clock limit, so that a crash, an abort, a runaway allocation or a hang costs one row of
// a table rather than the test binary.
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
};

// Runs `n` commands, at most `parallel` at once; `command_of(i, slot)` prepares case i and returns
// its command line (slot, below `parallel`, is free for the case's own files until it ends).
// Standard output and error of the children are dropped.
std::vector<ChildResult> run_children(size_t n, int parallel, const ChildLimits& limits,
                                      const std::function<std::vector<std::string>(size_t, int)>& command_of);

} // namespace transcribe::testkit
