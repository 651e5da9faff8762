#pragma once
// An audio file played at the pace of real time in place of the microphone (or system audio).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "VoiceCore/protocol/Vocabulary.h"
#include "audio/AudioFile.h"
#include "orvik/dispatch_queue.h"

namespace orvik_voice {

using FramesCallback = std::function<void(std::span<const float> samples)>;

class FileInput {
 public:
  using Opener = std::function<std::unique_ptr<AudioFile>(const std::string& path, std::string& why)>;
  static constexpr double kChunkSeconds = 0.1;
  // A chunk larger than this (in samples, all channels) is refused like a failed allocation: a
  // header claiming an absurd rate or channel count ends the input instead of exhausting memory.
  static constexpr long kMaxChunkSamples = 1L << 22;

  explicit FileInput(Opener open = openSoundFile);

  // Called on `queue`. `onFrames` and `onEnd` run there; each chunk k arrives about k × 100 ms
  // after this returns. A failed play leaves an earlier playback running and says why on standard
  // error (the protocol's answer names no cause).
  std::optional<voicecore::ErrorCode> play(const std::string& path, orvik::DispatchQueue& queue,
                                           FramesCallback onFrames, std::function<void()> onEnd);
  // Makes a running playback stop silently at its next step. Called on the playback's queue.
  void cancel() { ++*playing_; }

 private:
  struct Playback;
  static void step(const std::shared_ptr<Playback>& playback);

  Opener open_;
  std::shared_ptr<std::int64_t> playing_;
};

}  // namespace orvik_voice
