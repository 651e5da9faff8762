/*
 * Runs test cases in child processes and records how each one ended. run_forked forks a child that
 * drops its output, sets address-space and core limits, runs the body and exits with its result.
 * Meanwhile the parent polls wait4 every half millisecond and sends SIGKILL once the wall limit
 * passes. serve_cases is the server side and answers each stdin line with one ChildResult line.
 * run_cases is the client: it starts servers over pipes, keeps at most one case in flight per
 * server and matches each answer line to its case index.
 */
#include "child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

namespace transcribe::testkit {

namespace {

using Clock = std::chrono::steady_clock;

void drop_output() {
    // If /dev/null cannot be opened, output is left as it is.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0) return;
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
}

void limit(const ChildLimits& limits) {
    // Soft and hard limits are equal, so the child cannot raise them. The zero core limit keeps
    // crashing cases from leaving core files.
    const rlimit as{limits.address_space_bytes, limits.address_space_bytes};
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_AS, &as);
    ::setrlimit(RLIMIT_CORE, &no_core);
}

struct Server {
    pid_t pid = -1;
    int to = -1;   // its standard input
    int from = -1; // its standard output
    // Bytes read from the server that do not yet end in a newline.
    std::string pending;
    // Index of the case in flight, meaningful only while busy is true.
    size_t index = 0;
    bool busy = false;
};

// Returns a default Server (pid -1) when a pipe cannot be made, and run_cases never hands such a
// server a case.
Server start_server(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of the exec'd program and out of later servers. dup2
    // onto 0 and 1 makes copies without that flag, so the server keeps its stdin and stdout.
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    Server s;
    s.pid = ::fork();
    // In the child, 127 becomes the exit status when execv fails.
    if (s.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    s.to = in[1];
    s.from = out[0];
    return s;
}

// Appends a newline and retries partial writes. It returns false on any error or zero-byte write,
// including EPIPE from a dead server, which returns as an error because SIGPIPE is ignored.
bool send_line(int fd, std::string line) {
    line += '\n';
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Closing the server's stdin ends its getline loop so that waitpid can return. The reset Server
// has pid -1, so its slot then counts as dead.
void stop_server(Server& s) {
    if (s.to >= 0) ::close(s.to);
    if (s.from >= 0) ::close(s.from);
    if (s.pid > 0) ::waitpid(s.pid, nullptr, 0);
    s = Server{};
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

std::string ChildResult::to_line() const {
    std::ostringstream s;
    // Writes end, code, seconds and peak RSS separated by spaces, e.g. "0 3 0.42 1048576" for exit
    // 3.
    s << int(end) << ' ' << code << ' ' << seconds << ' ' << peak_rss_bytes;
    return s.str();
}

ChildResult ChildResult::from_line(const std::string& line) {
    ChildResult r;
    std::istringstream s(line);
    int end = NotStarted;
    // An unparsable line or an out-of-range end value gives a default NotStarted result.
    if (s >> end >> r.code >> r.seconds >> r.peak_rss_bytes && end >= Exited && end <= NotStarted) r.end = End(end);
    else r = ChildResult{};
    return r;
}

ChildResult run_forked(const std::function<int()>& body, const ChildLimits& limits) {
    ChildResult out;
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return out;
    if (pid == 0) {
        drop_output();
        limit(limits);
        ::_exit(body());
    }
    // For example, a wall_seconds of 20.0 becomes a 20 s steady_clock duration that is compared
    // against the elapsed time.
    const auto limit_after = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.wall_seconds));
    bool killed = false;
    int status = 0;
    rusage usage{};
    // Polling with WNOHANG lets the loop check the deadline. After SIGKILL it keeps waiting until
    // the child is reaped.
    while (::wait4(pid, &status, WNOHANG, &usage) != pid) {
        if (!killed && Clock::now() - start > limit_after) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // ru_maxrss is taken as kilobytes, as Linux reports it.
    out.peak_rss_bytes = size_t(usage.ru_maxrss) * 1024;
    // A killed child reports TimedOut, not the SIGKILL that ended it.
    if (killed) {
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

int serve_cases(const std::function<int(const std::string&)>& run_case, const ChildLimits& limits) {
    std::string line;
    while (std::getline(std::cin, line)) {
        const ChildResult r = run_forked([&] { return run_case(line); }, limits);
        // std::endl flushes, so the client's poll sees the answer at once.
        std::cout << r.to_line() << std::endl;
    }
    return 0;
}

std::vector<ChildResult> run_cases(const std::vector<std::string>& command, size_t n, int parallel,
                                   const std::function<std::string(size_t, int)>& prepare) {
    std::signal(SIGPIPE, SIG_IGN); // a server that died answers through its closed pipe
    std::vector<ChildResult> results(n);
    // A parallel value of zero or less still starts one server.
    std::vector<Server> servers(size_t(parallel > 0 ? parallel : 1));
    for (Server& s : servers) s = start_server(command);
    size_t next = 0;
    for (;;) {
        for (size_t slot = 0; slot < servers.size(); ++slot) {
            Server& s = servers[slot];
            // Dead servers, busy servers and the end of the cases are skipped. The slot goes to
            // prepare so that the case can use per-slot files.
            if (s.pid <= 0 || s.busy || next >= n) continue;
            s.index = next++;
            s.busy = send_line(s.to, prepare(s.index, int(slot)));
            // A failed send stops the server and leaves that case NotStarted.
            if (!s.busy) stop_server(s);
        }
        std::vector<pollfd> fds;
        std::vector<size_t> owner;
        for (size_t slot = 0; slot < servers.size(); ++slot)
            if (servers[slot].busy) {
                fds.push_back({servers[slot].from, POLLIN, 0});
                owner.push_back(slot);
            }
        // Ends when no server has a case in flight: either every case was answered or every
        // remaining server is dead.
        if (fds.empty()) break;
        // A failed poll, such as an interrupted one, simply retries.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            Server& s = servers[owner[k]];
            char buf[256];
            const ssize_t got = ::read(s.from, buf, sizeof buf);
            if (got <= 0) {
                stop_server(s); // its case stays NotStarted
                continue;
            }
            s.pending.append(buf, size_t(got));
            const size_t eol = s.pending.find('\n');
            // An answer may arrive over several reads, and it counts only once the first newline
            // arrives.
            if (eol == std::string::npos) continue;
            results[s.index] = ChildResult::from_line(s.pending.substr(0, eol));
            s.pending.erase(0, eol + 1);
            s.busy = false;
        }
    }
    for (Server& s : servers) stop_server(s);
    return results;
}

} // namespace transcribe::testkit
