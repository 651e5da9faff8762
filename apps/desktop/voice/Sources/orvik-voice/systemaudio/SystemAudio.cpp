/*
 * Each start or stop raises session_. Opening a tap runs on the work queue, and its result comes
 * back to the engine queue, where it is kept only if session_ still matches. Every tap stop runs
 * on the work queue.
 */
#include "systemaudio/SystemAudio.h"

namespace orvik_voice {

SystemAudio::SystemAudio(std::unique_ptr<TapSource> taps)
    : taps_(std::move(taps)), work_(std::make_unique<orvik::DispatchQueue>("orvik-voice.system-audio")) {}

SystemAudio::~SystemAudio() = default;

void SystemAudio::start(orvik::DispatchQueue& queue, FramesCallback onFrames, std::function<void(bool on)> onState) {
  const std::int64_t mine = ++session_;
  if (!taps_->supported()) {
    // An unsupported system still reports asynchronously, on the engine queue, like a real open.
    queue.async([onState] { onState(false); });
    return;
  }
  auto* q = &queue;
  work_->async([this, q, mine, onFrames, onState] {
    auto opened = taps_->open([q, onFrames](std::vector<float> samples) {
      q->async([onFrames, samples = std::move(samples)] { onFrames(samples); });
    });
    // A tap that opened only half-way is stopped at once so its resources are released.
    if (!opened.running && opened.tap) opened.tap->stop();
    q->async([this, mine, opened, onState] {
      if (mine == session_ && opened.running) {
        active_ = opened.tap;
        onState(true);
        return;
      }
      // A stale running tap, or a failed one stopped again, is stopped on the work queue; a second
      // stop is harmless.
      if (opened.tap) work_->async([tap = opened.tap] { tap->stop(); });
      // A stale failure reports nothing, because a newer start owns the state report.
      if (mine == session_) onState(false);
    });
  });
}

void SystemAudio::stop() {
  ++session_;
  if (auto tap = std::move(active_)) {
    active_ = nullptr;
    work_->async([tap] { tap->stop(); });
  }
}

}  // namespace orvik_voice
