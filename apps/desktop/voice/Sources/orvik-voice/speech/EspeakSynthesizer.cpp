/*
 * Speaks text with espeak-ng and plays it through ALSA on one serial queue. speak records its
 * utterance number as the latest and queues the work; stopSpeaking raises stopBefore to that
 * latest number, so every utterance numbered at or below it reads as stopped. The check runs
 * before synthesis, in each audio chunk espeak delivers, and throughout playback.
 */
#include "speech/EspeakSynthesizer.h"

#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <vector>

#include "speech/AlsaPlayback.h"

namespace orvik_voice {
namespace {

constexpr const char* kDefaultVoice = "en";

struct Synthesis {
  std::vector<std::int16_t> samples;
  std::function<bool()> stopped;
};

// espeak calls this for each chunk while espeak_Synth runs; the Synthesis passed to espeak_Synth
// arrives as user_data, and returning 1 makes espeak drop the rest of the text.
int collect(short* wav, int count, espeak_EVENT* events) {
  auto* synthesis = events ? static_cast<Synthesis*>(events->user_data) : nullptr;
  if (!synthesis) return 0;
  if (synthesis->stopped()) return 1;  // abandons the rest of the text
  if (wav && count > 0) synthesis->samples.insert(synthesis->samples.end(), wav, wav + count);
  return 0;
}

// The sample rate of espeak-ng's output, or 0 when it could not start.
int initialised() {
  // A function-local static runs the initialiser once; a failure is cached as 0 and never retried.
  static const int rate = [] {
    const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (r > 0) espeak_SetSynthCallback(collect);
    return r > 0 ? r : 0;
  }();
  return rate;
}

}  // namespace

bool espeakHasVoice(const std::string& voice) {
  if (voice.empty() || initialised() == 0) return false;
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  for (; voices && *voices; ++voices) {
    const espeak_VOICE* v = *voices;
    if ((v->name && voice == v->name) || (v->identifier && voice == v->identifier)) return true;
  }
  return false;
}

EspeakSynthesizer::EspeakSynthesizer() : work_(std::make_shared<orvik::DispatchQueue>("orvik-voice.speech")) {}

void EspeakSynthesizer::speak(std::uint64_t utterance, const std::string& text,
                              const std::optional<std::string>& voice, Finished finished) {
  shared_->latest = utterance;
  work_->async([shared = shared_, utterance, text, voice, finished = std::move(finished)] {
    Synthesis synthesis;
    // For example, with utterances 1 to 3 handed over, stopSpeaking sets stopBefore to 3: those
    // three read as stopped while a later utterance 4 does not.
    synthesis.stopped = [shared, utterance] { return utterance <= shared->stopBefore.load(); };
    const int rate = initialised();
    if (rate == 0 || synthesis.stopped()) {
      finished(utterance, synthesis.stopped());
      return;
    }
    // Only an installed voice is chosen; anything else speaks with the default one.
    espeak_SetVoiceByName(voice && espeakHasVoice(*voice) ? voice->c_str() : kDefaultVoice);
    // The length includes the terminating null, and synchronous output means every sample has been
    // collected by the time this returns.
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &synthesis);
    // Playback is skipped entirely when the stop came during synthesis.
    const bool cancelled = synthesis.stopped() || playOrWait(synthesis.samples, rate, synthesis.stopped);
    finished(utterance, cancelled);
  });
}

void EspeakSynthesizer::stopSpeaking() { shared_->stopBefore = shared_->latest.load(); }

}  // namespace orvik_voice
