#pragma once
// The engine's platform on this system: audio input, system audio, speech, keys and model loading.
#include <functional>
#include <memory>

#include "VoiceCore/seams/Platform.h"
#include "audio/FileInput.h"
#include "audio/Microphone.h"
#include "keys/KeyMonitor.h"
#include "orvik/dispatch_queue.h"
#include "speech/Speaker.h"
#include "systemaudio/SystemAudio.h"

namespace orvik_voice {

class RealPlatform : public voicecore::Platform {
 public:
  using ModelLoader = std::function<std::shared_ptr<voicecore::SpeechModel>(
      const std::string& path, const std::string& vad, orvik::DispatchQueue& reply)>;
  using SynthesizerFactory = std::function<std::unique_ptr<Synthesizer>()>;

  // The parts this system provides; tests replace the ones they drive.
  struct Parts {
    ModelLoader loadModel;
    SynthesizerFactory makeSynthesizer;
    std::unique_ptr<KeyTap> keyTap;
    std::unique_ptr<TapSource> systemTaps;
  };
  static Parts linuxParts();

  // `queue` is the engine queue, `main` the queue speech and key watching live on.
  RealPlatform(orvik::DispatchQueue& queue, orvik::DispatchQueue& main, bool fileInputAllowed, Parts parts);

  bool fileInputAllowed() const override { return fileInputAllowed_; }
  voicecore::HelperStatus status() override;
  std::shared_ptr<voicecore::SpeechModel> loadModel(const std::string& path, const std::string& vad) override;
  std::optional<voicecore::ErrorCode> startInput(const std::optional<std::string>& file, Frames onFrames,
                                                 std::function<void()> onEnd) override;
  void stopInput() override;
  // With a file, `onState` reports within this call whether the file plays; live capture reports later.
  void startSystemAudio(const std::optional<std::string>& file, Frames onFrames,
                        std::function<void(bool on)> onState) override;
  void stopSystemAudio() override;
  void speak(const std::string& text, const std::optional<std::string>& voice,
             std::function<void(bool interrupted)> done) override;
  void hush() override;
  bool watchKeys(bool fn, bool hold, std::function<void(voicecore::KeyEvent)> onKey) override;

 private:
  bool fileInputAllowed_;
  orvik::DispatchQueue& queue_;
  orvik::DispatchQueue& main_;
  ModelLoader loadModel_;
  SynthesizerFactory makeSynthesizer_;
  Microphone microphone_;
  FileInput fileInput_;
  SystemAudio systemAudio_;
  FileInput systemFile_;
  KeyMonitor keys_;                  // main queue only
  std::unique_ptr<Speaker> speaker_;  // main queue only; made at the first speak
};

// The system's monotonic uptime in seconds.
double systemUptime();

}  // namespace orvik_voice
