#pragma once
// The speech synthesizer seam: speaks one utterance at a time and says when each one ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvik_voice {

class Synthesizer {
 public:
  // Runs once per utterance, on any thread: `cancelled` when stopSpeaking() cut it short.
  using Finished = std::function<void(std::uint64_t utterance, bool cancelled)>;

  virtual ~Synthesizer() = default;
  // Utterances are spoken in the order given. An unknown voice leaves the default one.
  virtual void speak(std::uint64_t utterance, const std::string& text, const std::optional<std::string>& voice,
                     Finished finished) = 0;
  // Stops every utterance handed over so far, at once rather than at a word boundary.
  virtual void stopSpeaking() = 0;
};

}  // namespace orvik_voice
