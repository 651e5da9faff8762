/*
 * Connects the engine to the standard streams: messages are encoded and written as lines through a
 * shared writer, and a detached thread turns input lines into engine-queue tasks.
 */
#include "app/Stdio.h"

#include <cstdlib>
#include <thread>

#include "VoiceCore/protocol/Codec.h"

namespace orvik_voice {

voicecore::Emit lineEmitter(orvik::LineWriter& output) {
  return [&output](const std::optional<std::string>& id, const voicecore::Message& message) {
    const std::string line = voicecore::encode(id, message);
    output.writeLine(line);
  };
}

void startReader(int fd, orvik::DispatchQueue& engineQueue, std::function<void(std::string line)> handle,
                 std::function<void()> stopInput) {
  std::thread([fd, &engineQueue, handle = std::move(handle), stopInput = std::move(stopInput)] {
    orvik::readLines(fd, [&](std::string line) {
      // Each line is moved into its own task, so lines are handled one at a time, in the order
      // they arrived.
      engineQueue.async([handle, line = std::move(line)] { handle(line); });
    });
    // sync blocks until stopInput has finished on the engine queue, so input is stopped before
    // _Exit ends the process.
    engineQueue.sync(stopInput);
    std::_Exit(0);
  }).detach();
}

}  // namespace orvik_voice
