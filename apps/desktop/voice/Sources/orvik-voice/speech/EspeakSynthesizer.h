#pragma once
// espeak-ng synthesis played through ALSA, on a thread of its own.
#include <atomic>
#include <cstdint>
#include <memory>

#include "orvik/dispatch_queue.h"
#include "speech/Synthesizer.h"

namespace orvik_voice {

class EspeakSynthesizer : public Synthesizer {
 public:
  EspeakSynthesizer();
  void speak(std::uint64_t utterance, const std::string& text, const std::optional<std::string>& voice,
             Finished finished) override;
  void stopSpeaking() override;

 private:
  struct Shared {
    std::atomic<std::uint64_t> latest{0};      // the last utterance handed over
    std::atomic<std::uint64_t> stopBefore{0};  // utterances up to this one are stopped
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // espeak-ng keeps global state, so every call into it runs on this one queue.
  std::shared_ptr<orvik::DispatchQueue> work_;
};

// Whether espeak-ng has a voice with this name or identifier. Call only on the synthesis queue.
bool espeakHasVoice(const std::string& voice);

}  // namespace orvik_voice
