#pragma once
// The system-audio tap seam: something that captures what the machine plays.
#include <functional>
#include <memory>
#include <vector>

namespace orvik_voice {

class TapHandle {
 public:
  virtual ~TapHandle() = default;
  // Releases whatever opening built, in reverse order; harmless when called again.
  virtual void stop() = 0;
};

class TapSource {
 public:
  struct Opened {
    std::shared_ptr<TapHandle> tap;  // present even when opening failed half-way
    bool running = false;
  };
  virtual ~TapSource() = default;
  // Whether this system can tap its audio output at all.
  virtual bool supported() = 0;
  // Runs on the system-audio work queue. `onSamples` receives non-empty target arrays on the tap's
  // own thread.
  virtual Opened open(std::function<void(std::vector<float>)> onSamples) = 0;
};

// No audio server tap is offered here: system audio reads as off.
class NoSystemAudioTaps : public TapSource {
 public:
  bool supported() override { return false; }
  Opened open(std::function<void(std::vector<float>)>) override { return {}; }
};

}  // namespace orvik_voice
