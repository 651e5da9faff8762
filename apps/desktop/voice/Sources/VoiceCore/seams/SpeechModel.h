#pragma once
// The recogniser and voice detectors as the engine sees them.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace voicecore {

// Callbacks below run on the engine's queue, never inside the call that registered them.

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual void reset() = 0;
  // Speech probability (0 to 1) of one 512-sample frame; stateful across calls.
  virtual float probability(std::span<const float> frame) = 0;
};

class SpeechModel {
 public:
  using Done = std::function<void(std::string text)>;

  virtual ~SpeechModel() = default;
  // A new, independent detector, or null when none can be made.
  virtual std::shared_ptr<SpeechDetector> makeDetector() = 0;
  // Resets the model's own detector; called at the start of each listen.
  virtual void resetDetector() = 0;
  // Speech probability of one frame from the model's own detector.
  virtual float probability(std::span<const float> frame) = 0;
  // Completions arrive in call order; `done` runs exactly once, with "" when recognition failed.
  virtual void transcribe(std::vector<float> samples, const std::string& language, const std::string& hint, bool draft,
                          Done done) = 0;
};

}  // namespace voicecore
