#include "VoiceCore/keys/FnTwice.h"

namespace voicecore {

std::optional<KeyEvent> FnTwice::fn(bool down, double at) {
  if (down == fnDown_) return std::nullopt;
  fnDown_ = down;
  if (!down) {
    if (!holding_) return std::nullopt;
    holding_ = false;
    return KeyEvent::keyUp;
  }
  if (lastPress_ && at - *lastPress_ <= window) {
    // The completing press is not the first press of another gesture.
    lastPress_.reset();
    if (!hold) return KeyEvent::fnTwice;
    holding_ = true;
    return KeyEvent::keyDown;
  }
  lastPress_ = at;
  return std::nullopt;
}

}  // namespace voicecore
