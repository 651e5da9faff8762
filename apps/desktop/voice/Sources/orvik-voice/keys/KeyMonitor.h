#pragma once
// Watches the Fn key through a key tap and feeds its presses to the double-press detector.
#include <functional>
#include <memory>

#include "VoiceCore/keys/FnTwice.h"
#include "keys/KeyTap.h"

namespace orvik_voice {

class KeyMonitor {
 public:
  static constexpr int kFnKeyCode = 63;
  static constexpr std::uint64_t kFnFlag = 0x800000;
  using Clock = std::function<double()>;

  KeyMonitor(std::unique_ptr<KeyTap> tap, Clock clock);

  bool mayListen() { return tap_->mayListen(); }
  // Main thread. False when listening is not allowed (the permission is then asked for) or the
  // tap cannot be installed.
  bool watch(bool hold, std::function<void(voicecore::KeyEvent)> on);
  void stop();
  // One event from the tap; the tap's events are never changed or swallowed.
  void observe(const KeyTapEvent& event);

 private:
  std::unique_ptr<KeyTap> tap_;
  Clock clock_;
  bool installed_ = false;
  voicecore::FnTwice detector_{false};
  std::function<void(voicecore::KeyEvent)> onKey_;
};

}  // namespace orvik_voice
