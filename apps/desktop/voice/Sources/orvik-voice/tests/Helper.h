#pragma once
// Talking to a voice helper line by line: the real program as a child process, or the same engine
// and platform inside the test with a scripted recogniser.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvik_voice::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class HelperChannel {
 public:
  virtual ~HelperChannel() = default;
  // Writes the bytes as given; the caller adds line ends.
  virtual void send(const std::string& bytes) = 0;
  // The next message, or nothing after `timeout`.
  virtual std::optional<Json> next(std::chrono::milliseconds timeout) = 0;

  void request(const Json& object) { send(object.dump() + "\n"); }
  // Reads until a message with this id and event arrives; every message read on the way is kept in
  // `seen`. Fails the test (and returns null) on time-out.
  Json await(const std::string& id, const std::string& event, std::chrono::milliseconds timeout = 120s);
  std::vector<Json> seen;
};

// The program runs without sound devices (see noSoundDevicesConfig), as on a build machine.
class HelperProcess : public HelperChannel {
 public:
  // `errorFile`, when given, receives the program's standard error (else it is the test's own).
  explicit HelperProcess(const std::vector<std::string>& arguments, const std::string& errorFile = "");
  ~HelperProcess() override;
  void send(const std::string& bytes) override;
  std::optional<Json> next(std::chrono::milliseconds timeout) override;
  // The raw next line, for tests of the line format itself.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout);
  void closeInput();
  // The exit status, or nothing when the process is still running after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // Whatever the process wrote after its last read line (empty at end of output).
  std::string rest(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The helper binary under test; empty when it is not known.
std::string helperBinary();

}  // namespace orvik_voice::testing
