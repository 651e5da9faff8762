#pragma once
// Recognises a double press of Fn (or, in hold mode, a double press held down) from Fn state changes.
#include <optional>

#include "VoiceCore/protocol/Vocabulary.h"

namespace voicecore {

class FnTwice {
 public:
  static constexpr double window = 0.4;  // seconds from the first press to the second

  explicit FnTwice(bool hold) : hold(hold) {}

  // `at`: seconds on a monotonic clock.
  std::optional<KeyEvent> fn(bool down, double at);
  // Another key or modifier: a pending first press no longer counts.
  void otherKey() { lastPress_.reset(); }

  bool hold;

 private:
  bool fnDown_ = false;
  std::optional<double> lastPress_;
  bool holding_ = false;
};

}  // namespace voicecore
