#pragma once
// Captures the machine's own output for a meeting's "others" lane.
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/FileInput.h"
#include "orvik/dispatch_queue.h"
#include "systemaudio/TapSource.h"

namespace orvik_voice {

class SystemAudio {
 public:
  explicit SystemAudio(std::unique_ptr<TapSource> taps);
  ~SystemAudio();

  bool supported() { return taps_->supported(); }
  // Engine queue. Later, on `queue`: frames, and exactly one state report unless a newer start or a
  // stop made this start stale, in which case nothing is reported.
  void start(orvik::DispatchQueue& queue, FramesCallback onFrames, std::function<void(bool on)> onState);
  // Engine queue. Stops the active tap and makes a pending start stale.
  void stop();

 private:
  std::unique_ptr<TapSource> taps_;
  std::unique_ptr<orvik::DispatchQueue> work_;
  std::int64_t session_ = 0;
  std::shared_ptr<TapHandle> active_;
};

}  // namespace orvik_voice
