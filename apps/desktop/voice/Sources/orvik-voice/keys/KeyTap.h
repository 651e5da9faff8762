#pragma once
// The keyboard event source seam: a listen-only tap on the session's key events.
#include <cstdint>
#include <functional>

namespace orvik_voice {

struct KeyTapEvent {
  enum class Type { keyDown, flagsChanged, tapDisabled, other };
  Type type = Type::other;
  int keyCode = 0;
  std::uint64_t flags = 0;
};

class KeyTap {
 public:
  using Observer = std::function<void(const KeyTapEvent&)>;
  virtual ~KeyTap() = default;
  // Whether the process may listen to keyboard events (asking shows no prompt).
  virtual bool mayListen() = 0;
  // Asks the user for the permission to listen; the answer comes later, if ever.
  virtual void requestListen() = 0;
  // Installs the tap; events reach `observe` on the main thread. False when it cannot be created.
  virtual bool install(Observer observe) = 0;
  virtual void enable() = 0;
  virtual void remove() = 0;
};

// This system offers no session-wide key tap to an unprivileged process: listening is never allowed.
class UnavailableKeyTap : public KeyTap {
 public:
  bool mayListen() override { return false; }
  void requestListen() override {}
  bool install(Observer) override { return false; }
  void enable() override {}
  void remove() override {}
};

}  // namespace orvik_voice
