#pragma once
// Live capture of the default ALSA input device, delivered as target samples.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "VoiceCore/protocol/Vocabulary.h"
#include "audio/FileInput.h"
#include "orvik/dispatch_queue.h"

namespace orvik_voice {

class Microphone {
 public:
  // About 85 ms of audio per delivery.
  static constexpr long kPeriodFrames = 1360;

  Microphone() = default;
  ~Microphone();
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  // Called on the engine queue. `onFrames` receives non-empty arrays on `queue`. No device, or one
  // that cannot capture mono 16 kHz float (ALSA's plug layer converts), gives `noInputDevice`.
  std::optional<voicecore::ErrorCode> start(orvik::DispatchQueue& queue, FramesCallback onFrames);
  // Ends capture; harmless when nothing runs.
  void stop();

 private:
  void capture(void* pcm, orvik::DispatchQueue* queue, FramesCallback onFrames);

  void* pcm_ = nullptr;  // snd_pcm_t
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace orvik_voice
