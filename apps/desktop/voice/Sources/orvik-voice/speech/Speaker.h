#pragma once
// Turns the synthesizer's end notifications into one report per utterance. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvik/dispatch_queue.h"
#include "speech/Synthesizer.h"

namespace orvik_voice {

class Speaker {
 public:
  using Done = std::function<void(bool interrupted)>;

  // `home` is the queue the speaker lives on (the main queue); notifications are brought there.
  Speaker(std::unique_ptr<Synthesizer> synthesizer, orvik::DispatchQueue& home);

  // A completion still pending is reported as interrupted before the new utterance starts.
  void speak(const std::string& text, const std::optional<std::string>& voice, Done done);
  // Stops speech at once and reports the pending completion, if any, as interrupted.
  void hush();

 private:
  struct State {
    Done done;
    std::uint64_t current = 0;  // the utterance `done` belongs to
  };
  static void report(State& state, bool interrupted);

  std::unique_ptr<Synthesizer> synthesizer_;
  orvik::DispatchQueue& home_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvik_voice
