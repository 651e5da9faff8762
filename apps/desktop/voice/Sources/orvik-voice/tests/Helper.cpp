/*
 * Runs the helper program as a child process joined by two pipes and reads its replies as
 * newline-ended JSON, with every read bounded by a deadline. The constructor forks and execs the
 * program with its standard input and output on the pipes. nextLine buffers raw reads until a line
 * end, next parses that line, and await keeps calling next until a matching id and event arrive.
 * The destructor closes the input first, then gives the child three seconds to exit before killing
 * it.
 */
#include "Helper.h"

#include "Support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace orvik_voice::testing {

Json HelperChannel::await(const std::string& id, const std::string& event, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed each round, so all the reads together never wait longer than
    // timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto message = next(left);
    if (!message) break;
    seen.push_back(*message);
    if ((*message)["id"] == id && (*message)["event"] == event) return *message;
  }
  // seen is never cleared here, so this message also lists messages read by earlier waits.
  ADD_FAILURE() << "no \"" << event << "\" for id " << id << " in time; seen: " << Json(seen).dump();
  return nullptr;
}

std::string helperBinary() {
  const char* bin = std::getenv("ORVIK_VOICE_BIN");
  return bin ? bin : "";
}

HelperProcess::HelperProcess(const std::vector<std::string>& arguments, const std::string& errorFile) {
  // The path is resolved before fork, so the child only sets an environment variable and never
  // creates the file itself.
  const std::string alsa = noSoundDevicesConfig();
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 clears the flag on descriptors
  // 0 and 1, so only those two survive the exec.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    if (!errorFile.empty()) {
      const int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Exit status 126 means the error file could not be set up, and 127 below means execv
      // failed; waitExit reports either one.
      if (err < 0 || dup2(err, 2) < 0) _exit(126);
    }
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Closing the child's ends here leaves the child as the only writer, so a read on out_ sees end
  // of output once the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  // With SIGPIPE ignored, writing to an exited child makes write fail, which ends send, instead of
  // killing the test.
  signal(SIGPIPE, SIG_IGN);
}

HelperProcess::~HelperProcess() {
  if (in_ >= 0) close(in_);
  // waitExit sets pid_ to -1 once the child is reaped, so a process already waited for is skipped
  // here.
  if (pid_ > 0 && !waitExit(3s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

void HelperProcess::send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
    // A failed write, such as one to a closed pipe, silently drops the rest of the bytes.
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::optional<std::string> HelperProcess::nextLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Whole lines already buffered are returned before eof_ is checked, so lines read before the
    // end are not lost; an unterminated last piece stays in buffer_ for rest.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A time-out or a failed poll loops back, where the deadline check ends the wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) eof_ = true;
    else buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<Json> HelperProcess::next(std::chrono::milliseconds timeout) {
  auto line = nextLine(timeout);
  if (!line) return std::nullopt;
  // The line is parsed without exceptions: a bad line records a test failure and still comes back
  // as the discarded value.
  auto parsed = Json::parse(*line, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << *line;
  return parsed;
}

// Each nextLine call gets the full timeout, so the loop stops at the first wait that yields no
// line or at the end of output, and the unterminated tail is appended after it.
std::string HelperProcess::rest(std::chrono::milliseconds timeout) {
  std::string all;
  while (auto line = nextLine(timeout)) all += *line + "\n";
  return all + buffer_;
}

void HelperProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

std::optional<int> HelperProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A child ended by a signal reports 128 plus the signal number, as shells do; SIGKILL (9)
      // gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace orvik_voice::testing
