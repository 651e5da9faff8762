/*
 * Runs speech recognition away from the engine's thread. load builds a private work queue, a
 * speech detector and a recogniser. transcribe pads the samples, recognises them on the work queue
 * and posts the text to the reply queue. When a run reports a back-end error, the recogniser is
 * rebuilt on the CPU back end and the run is repeated once. The detector answers probability
 * queries directly, and makeDetector loads new detectors from the same file.
 */
#include "model/Transcriber.h"

#include "model/Recognizer.h"
#include "model/VoiceDetector.h"

namespace orvik_voice {
namespace {

// A model that declares languages gets only one of them; one that declares none gets any.
std::optional<std::string> languageFor(const Recognition& recognizer, const std::string& language) {
  // An empty language string means no language is requested.
  if (language.empty()) return std::nullopt;
  const auto& known = recognizer.languages();
  // Example: a model declaring en and de is given no language when asked for fr, and is given de
  // when asked for de.
  if (!known.empty() && !known.contains(language)) return std::nullopt;
  return language;
}

}  // namespace

Transcriber::Transcriber(std::string path, std::string vad, orvik::DispatchQueue& reply,
                         RecognitionLoader recognizers, DetectorLoader detectors)
    : path_(std::move(path)),
      vad_(std::move(vad)),
      recognizers_(std::move(recognizers)),
      detectors_(std::move(detectors)),
      reply_(reply) {}

Transcriber::~Transcriber() = default;

std::shared_ptr<Transcriber> Transcriber::load(const std::string& path, const std::string& vad,
                                               orvik::DispatchQueue& reply, RecognitionLoader recognizers,
                                               DetectorLoader detectors) {
  std::shared_ptr<Transcriber> t(new Transcriber(path, vad, reply, std::move(recognizers), std::move(detectors)));
  t->work_ = std::make_unique<orvik::DispatchQueue>("orvik-voice.transcribe");
  t->detector_ = t->detectors_(vad);
  // If either model fails to load, the result is null and the partly built Transcriber is
  // released.
  if (!t->detector_) return nullptr;
  t->recognizer_ = t->recognizers_(path, kBackendAuto);
  if (!t->recognizer_) return nullptr;
  return t;
}

std::shared_ptr<voicecore::SpeechDetector> Transcriber::makeDetector() { return detectors_(vad_); }

void Transcriber::resetDetector() { detector_->reset(); }

float Transcriber::probability(std::span<const float> frame) { return detector_->probability(frame); }

void Transcriber::transcribe(std::vector<float> samples, const std::string& language, const std::string& hint,
                             bool draft, Done done) {
  // Input shorter than kPaddedSamples is padded with silence up to that length; longer input is
  // left unchanged.
  if (samples.size() < kPaddedSamples) samples.resize(kPaddedSamples, 0.0f);
  // The task holds a shared reference, so the Transcriber stays alive until its reply has run.
  auto self = shared_from_this();
  work_->async([self, samples = std::move(samples), language, hint, draft, done = std::move(done)]() mutable {
    std::string text = self->recognise(samples, language, hint, draft);
    // The reference moves to the reply queue, so the last one is never dropped on work_ itself,
    // whose thread a destroyed queue could not join.
    auto& reply = self->reply_;
    reply.async([keep = std::move(self), done = std::move(done), text = std::move(text)] { done(text); });
  });
}

std::string Transcriber::recognise(const std::vector<float>& samples, const std::string& language,
                                   const std::string& hint, bool draft) {
  auto [status, text] = recognizer_->run(samples, languageFor(*recognizer_, language), hint, draft);
  // Only a back-end error triggers the CPU retry; any other status returns the empty text.
  if (status != kBackendError) return text;
  auto rebuilt = recognizers_(path_, kBackendCpu);
  // If the CPU model cannot be loaded, the failed run's empty text is returned and the original
  // recogniser is kept.
  if (!rebuilt) return text;
  // The CPU recogniser replaces the old one for all later runs as well.
  recognizer_ = std::move(rebuilt);
  return recognizer_->run(samples, languageFor(*recognizer_, language), hint, draft).second;
}

std::shared_ptr<voicecore::SpeechModel> loadLibraryModel(const std::string& path, const std::string& vad,
                                                         orvik::DispatchQueue& reply) {
  // The helper's own wiring: library recognisers and VoiceDetector voice-activity models.
  return Transcriber::load(path, vad, reply, libraryRecognitionLoader(),
                           [](const std::string& file) -> std::shared_ptr<voicecore::SpeechDetector> {
                             return VoiceDetector::load(file);
                           });
}

}  // namespace orvik_voice
