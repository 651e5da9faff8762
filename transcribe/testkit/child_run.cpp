#include "child_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

namespace transcribe::testkit {

namespace {

using Clock = std::chrono::steady_clock;

struct Running {
    pid_t pid = -1;
    size_t index = 0;
    Clock::time_point start;
    bool killed = false;
};

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void become_child(char* const* argv, const ChildLimits& limits) {
    const rlimit as{limits.address_space_bytes, limits.address_space_bytes};
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_AS, &as);
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
}

pid_t start(const std::vector<std::string>& command, const ChildLimits& limits) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) become_child(argv.data(), limits);
    return pid;
}

ChildResult finished(const Running& r, int status, const rusage& usage) {
    ChildResult out;
    out.peak_rss_bytes = size_t(usage.ru_maxrss) * 1024;
    out.seconds = std::chrono::duration<double>(Clock::now() - r.start).count();
    if (r.killed) {
        out.end = ChildResult::TimedOut;
    } else if (WIFEXITED(status)) {
        out.end = ChildResult::Exited;
        out.code = WEXITSTATUS(status);
    } else {
        out.end = ChildResult::Signalled;
        out.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    return out;
}

} // namespace

std::string ChildResult::describe() const {
    switch (end) {
    case Exited: return "exit " + std::to_string(code);
    case Signalled: return "signal " + std::to_string(code) + " (" + ::strsignal(code) + ")";
    case TimedOut: return "over " + std::to_string(int(seconds)) + " s";
    case NotStarted: break;
    }
    return "not started";
}

std::vector<ChildResult> run_children(size_t n, int parallel, const ChildLimits& limits,
                                      const std::function<std::vector<std::string>(size_t, int)>& command_of) {
    std::vector<ChildResult> results(n);
    std::vector<Running> slots(size_t(parallel > 0 ? parallel : 1));
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.wall_seconds));
    size_t next = 0, done = 0;
    while (done < n) {
        bool idle = true;
        for (size_t s = 0; s < slots.size(); ++s) {
            Running& r = slots[s];
            if (r.pid < 0 && next < n) {
                r = Running{start(command_of(next, int(s)), limits), next, Clock::now(), false};
                ++next;
                if (r.pid < 0) {
                    ++done; // fork failed: the row stays NotStarted
                    continue;
                }
            }
            if (r.pid < 0) continue;
            int status = 0;
            rusage usage{};
            const pid_t got = ::wait4(r.pid, &status, WNOHANG, &usage);
            if (got == r.pid) {
                results[r.index] = finished(r, status, usage);
                r.pid = -1;
                ++done;
                idle = false;
            } else if (!r.killed && Clock::now() - r.start > limit) {
                ::kill(r.pid, SIGKILL);
                r.killed = true;
            }
        }
        if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return results;
}

} // namespace transcribe::testkit
