/*
 * Keeps the pending completion and the current utterance number in a shared State. Each speak
 * raises the number, and end notices posted to the home queue count only when they match it, so
 * each completion is reported once.
 */
#include "speech/Speaker.h"

namespace orvik_voice {

Speaker::Speaker(std::unique_ptr<Synthesizer> synthesizer, orvik::DispatchQueue& home)
    : synthesizer_(std::move(synthesizer)), home_(home) {}

void Speaker::report(State& state, bool interrupted) {
  // The callback is moved out and cleared before it runs, so a speak called from inside it cannot
  // report it a second time.
  auto done = std::move(state.done);
  state.done = nullptr;
  if (done) done(interrupted);
}

void Speaker::speak(const std::string& text, const std::optional<std::string>& voice, Done done) {
  report(*state_, true);
  state_->done = std::move(done);
  const std::uint64_t utterance = ++state_->current;
  // Through the weak pointer, a notice arriving after the speaker is gone is dropped.
  std::weak_ptr<State> weak = state_;
  auto* home = &home_;
  synthesizer_->speak(utterance, text, voice, [weak, home](std::uint64_t ended, bool cancelled) {
    home->async([weak, ended, cancelled] {
      auto state = weak.lock();
      // A late notice of an utterance that was already reported must not mark the current one.
      if (!state || ended != state->current) return;
      report(*state, cancelled);
    });
  });
}

void Speaker::hush() {
  synthesizer_->stopSpeaking();
  report(*state_, true);
}

}  // namespace orvik_voice
