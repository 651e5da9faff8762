#pragma once
// The voice-activity model as the engine's speech detector, through the library's streaming interface.
#include <memory>
#include <span>
#include <string>

#include "VoiceCore/seams/SpeechModel.h"

struct transcribe_model;
struct transcribe_vad_session;

namespace orvik_voice {

class VoiceDetector : public voicecore::SpeechDetector {
 public:
  // Loaded on the CPU with its own session; null on any failure.
  static std::shared_ptr<VoiceDetector> load(const std::string& path);
  ~VoiceDetector() override;
  VoiceDetector(const VoiceDetector&) = delete;
  VoiceDetector& operator=(const VoiceDetector&) = delete;

  void reset() override;
  // The last whole frame this call completes; 0 when it completes none or the library refuses it.
  float probability(std::span<const float> frame) override;

 private:
  VoiceDetector(transcribe_model* model, transcribe_vad_session* session) : model_(model), session_(session) {}
  transcribe_model* model_;
  transcribe_vad_session* session_;
};

}  // namespace orvik_voice
