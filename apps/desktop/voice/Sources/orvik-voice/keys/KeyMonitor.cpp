/*
 * Connects a key tap to the Fn double-press detector. watch checks permission, starts a fresh
 * detector and installs the tap; observe turns each tap event into detector input and forwards any
 * key event the detector reports.
 */
#include "keys/KeyMonitor.h"

namespace orvik_voice {

KeyMonitor::KeyMonitor(std::unique_ptr<KeyTap> tap, Clock clock) : tap_(std::move(tap)), clock_(std::move(clock)) {}

bool KeyMonitor::watch(bool hold, std::function<void(voicecore::KeyEvent)> on) {
  stop();
  if (!tap_->mayListen()) {
    tap_->requestListen();
    return false;
  }
  detector_ = voicecore::FnTwice(hold);
  onKey_ = std::move(on);
  if (!tap_->install([this](const KeyTapEvent& event) { observe(event); })) return false;
  installed_ = true;
  return true;
}

void KeyMonitor::stop() {
  if (installed_) tap_->remove();
  installed_ = false;
  onKey_ = nullptr;
}

void KeyMonitor::observe(const KeyTapEvent& event) {
  const double now = clock_();
  switch (event.type) {
    case KeyTapEvent::Type::tapDisabled:
      // A tap the system disabled is re-enabled only while this monitor still has it installed.
      if (installed_) tap_->enable();
      return;
    case KeyTapEvent::Type::flagsChanged:
      if (event.keyCode == kFnKeyCode) {
        if (auto key = detector_.fn((event.flags & kFnFlag) != 0, now); key && onKey_) onKey_(*key);
        return;
      }
      // A change to any other modifier counts as another key and interrupts a double press.
      detector_.otherKey();
      return;
    case KeyTapEvent::Type::keyDown:
      detector_.otherKey();
      return;
    case KeyTapEvent::Type::other:
      return;
  }
}

}  // namespace orvik_voice
