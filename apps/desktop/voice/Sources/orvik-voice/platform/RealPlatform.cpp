/*
 * Implements the engine's platform by sending each request to one part: microphone or file input,
 * live system audio or a second file player, a speaker and key monitor kept on the main queue, and
 * a model loader. linuxParts supplies the real parts; tests can pass others to the constructor.
 * Speech and key callbacks start on the main queue and are posted back onto the engine queue
 * before the engine sees them. status reports fixed values for permissions and settings this
 * system does not have.
 */
#include "platform/RealPlatform.h"

#include <time.h>

#include "model/Transcriber.h"
#include "speech/EspeakSynthesizer.h"

namespace orvik_voice {
namespace {

// Capture needs no permission here; anything the user may refuse shows up as a missing device.
constexpr const char* kMicGranted = "granted";
// No Fn usage preference exists on this system, which reads as the key showing emoji.
constexpr const char* kFnSettingWithoutPreference = "emoji";

// Only aarch64 builds report arm64; every other architecture reports x64.
const char* architecture() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x64";
#endif
}

}  // namespace

double systemUptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // CLOCK_MONOTONIC is unaffected by wall-clock changes; for example 12 s and 500000000 ns give
  // 12.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

RealPlatform::Parts RealPlatform::linuxParts() {
  Parts parts;
  // Model loading goes straight to the library loader, which delivers its results on the engine
  // queue passed in loadModel.
  parts.loadModel = loadLibraryModel;
  parts.makeSynthesizer = [] { return std::make_unique<EspeakSynthesizer>(); };
  parts.keyTap = std::make_unique<UnavailableKeyTap>();
  parts.systemTaps = std::make_unique<NoSystemAudioTaps>();
  return parts;
}

RealPlatform::RealPlatform(orvik::DispatchQueue& queue, orvik::DispatchQueue& main, bool fileInputAllowed,
                           Parts parts)
    : fileInputAllowed_(fileInputAllowed),
      queue_(queue),
      main_(main),
      loadModel_(std::move(parts.loadModel)),
      makeSynthesizer_(std::move(parts.makeSynthesizer)),
      systemAudio_(std::move(parts.systemTaps)),
      keys_(std::move(parts.keyTap), systemUptime) {}

voicecore::HelperStatus RealPlatform::status() {
  voicecore::HelperStatus status;
  status.mic = kMicGranted;
  status.inputMonitoring = keys_.mayListen();
  // This class never reports a model as loaded in status.
  status.model = false;
  status.fnSetting = kFnSettingWithoutPreference;
  status.arch = architecture();
  status.systemAudio = systemAudio_.supported();
  return status;
}

std::shared_ptr<voicecore::SpeechModel> RealPlatform::loadModel(const std::string& path, const std::string& vad) {
  return loadModel_(path, vad, queue_);
}

std::optional<voicecore::ErrorCode> RealPlatform::startInput(const std::optional<std::string>& file, Frames onFrames,
                                                             std::function<void()> onEnd) {
  // A file, when given, replaces the microphone, and the error from whichever start ran is
  // returned unchanged.
  if (file) return fileInput_.play(*file, queue_, std::move(onFrames), std::move(onEnd));
  return microphone_.start(queue_, std::move(onFrames));
}

void RealPlatform::stopInput() {
  // Both sources are stopped whichever one startInput used.
  fileInput_.cancel();
  microphone_.stop();
}

void RealPlatform::startSystemAudio(const std::optional<std::string>& file, Frames onFrames,
                                    std::function<void(bool on)> onState) {
  if (file) {
    // The empty end callback means the system file running out reports nothing; a play error
    // counts as not started.
    const bool started = !systemFile_.play(*file, queue_, std::move(onFrames), [] {});
    onState(started);
    return;
  }
  systemAudio_.start(queue_, std::move(onFrames), std::move(onState));
}

void RealPlatform::stopSystemAudio() {
  systemFile_.cancel();
  systemAudio_.stop();
}

void RealPlatform::speak(const std::string& text, const std::optional<std::string>& voice,
                         std::function<void(bool interrupted)> done) {
  main_.async([this, text, voice, done = std::move(done)] {
    // The speaker is created at the first speak, on the main queue, because speaker_ is touched
    // only there.
    if (!speaker_) speaker_ = std::make_unique<Speaker>(makeSynthesizer_(), main_);
    auto* engine = &queue_;
    // The speaker reports on the main queue, so the completion is posted again onto the engine
    // queue.
    speaker_->speak(text, voice, [engine, done](bool interrupted) {
      engine->async([done, interrupted] { done(interrupted); });
    });
  });
}

void RealPlatform::hush() {
  main_.async([this] {
    if (speaker_) speaker_->hush();
  });
}

bool RealPlatform::watchKeys(bool fn, bool hold, std::function<void(voicecore::KeyEvent)> onKey) {
  bool result = true;
  // sync blocks the caller until the main queue runs the block, which is what lets result,
  // captured by reference, be returned; when fn is false watching stops and the result stays true.
  main_.sync([&] {
    if (!fn) {
      keys_.stop();
      return;
    }
    auto* engine = &queue_;
    // Each key event is posted to the engine queue, so onKey runs there, not on the main queue.
    result = keys_.watch(hold, [engine, onKey](voicecore::KeyEvent event) {
      engine->async([onKey, event] { onKey(event); });
    });
  });
  return result;
}

}  // namespace orvik_voice
