/*
 * Starts the program under test as a child with its standard input, output and error on pipes. A
 * test can then write request lines, read reply lines against a deadline, close input and collect
 * the exit status. readLine keeps bytes after the first newline in buffered_ for the next call.
 * wait records the exit so the destructor does not reap the child again. The destructor closes
 * input first, so a child that stops at end of input can exit; otherwise it is killed after five
 * seconds.
 */
#include "HelperProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace orvik::calendar::testing {

// The path comes from a macro defined at build time.
std::string helperBinary() { return ORVIK_CALENDAR_BINARY; }

HelperProcess::HelperProcess(const std::map<std::string, std::string>& environment) {
    int in[2];
    int out[2];
    int err[2];
    // O_CLOEXEC keeps these descriptors out of the child; only the copies placed on 0, 1 and 2
    // survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // The inherited environment goes into a map first, so a variable given by the test replaces an
    // inherited one of the same name instead of appearing twice.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : environment) merged[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into the strings in entries, which stay alive until posix_spawn has run.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::string binary = helperBinary();
    char* argv[] = {binary.data(), nullptr};
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed in the parent before this check. Without that, end of input and
    // end of output would never reach the other side.
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
}

HelperProcess::~HelperProcess() {
    closeInput();
    if (!exited_ && pid_ > 0 && !wait(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (errors_ >= 0) ::close(errors_);
}

void HelperProcess::send(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(input_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero, or any error other than EINTR, ends the send. That includes a broken pipe once the
        // child is gone, since SIGPIPE is ignored after start.
        if (n <= 0) throw std::runtime_error("the helper stopped reading");
        done += static_cast<size_t>(n);
    }
}

std::optional<std::string> HelperProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{output_, POLLIN, 0};
        // Polls only for the time left before the deadline, so retries after EINTR do not extend
        // the wait.
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = ::read(output_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of output or a read error also returns nothing. A partial line left in buffered_ is
        // not returned.
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::string HelperProcess::errorOutput() {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(errors_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Reads until end of stream, so it blocks until the child closes standard error, normally
        // by exiting.
        if (n <= 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

void HelperProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

std::optional<int> HelperProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            // A death by signal is reported as 128 plus the signal number; SIGKILL gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace orvik::calendar::testing
