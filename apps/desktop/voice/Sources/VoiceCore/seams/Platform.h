#pragma once
// Audio input, system audio, speech output, key watching and model loading.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "VoiceCore/protocol/Message.h"
#include "VoiceCore/protocol/Vocabulary.h"
#include "VoiceCore/seams/SpeechModel.h"

namespace voicecore {

// Every callback runs on the engine's queue, never on another thread. Most run later, but one may
// also run at once, inside the call that registered it (a system-audio file that cannot be played
// reports so before startSystemAudio returns), so the engine sets its own state before calling out.
class Platform {
 public:
  using Frames = std::function<void(std::span<const float> samples)>;  // 16 kHz mono, any length

  virtual ~Platform() = default;

  virtual bool fileInputAllowed() const = 0;
  virtual HelperStatus status() = 0;
  // Synchronous; null means the model could not be loaded.
  virtual std::shared_ptr<SpeechModel> loadModel(const std::string& path, const std::string& vad) = 0;

  // No file means the microphone; a file is played as if it were live. A code means input did not start.
  // `onEnd` runs when the input ends by itself.
  virtual std::optional<ErrorCode> startInput(const std::optional<std::string>& file, Frames onFrames,
                                              std::function<void()> onEnd) = 0;
  virtual void stopInput() = 0;  // harmless when nothing runs

  // `onState` reports whether system-audio capture is on.
  virtual void startSystemAudio(const std::optional<std::string>& file, Frames onFrames,
                                std::function<void(bool on)> onState) = 0;
  virtual void stopSystemAudio() = 0;

  // `done` runs once per call: true when the speech was interrupted (hush or a later speak).
  virtual void speak(const std::string& text, const std::optional<std::string>& voice,
                     std::function<void(bool interrupted)> done) = 0;
  virtual void hush() = 0;

  // `fn` false stops watching. False when watching could not start.
  virtual bool watchKeys(bool fn, bool hold, std::function<void(KeyEvent)> onKey) = 0;
};

}  // namespace voicecore
