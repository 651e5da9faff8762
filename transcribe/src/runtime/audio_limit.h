#pragma once
// The maximum audio length a model states in its capabilities, enforced before a run spends
// anything on the audio.
#include <cstdint>
#include <vector>

struct transcribe_model;

namespace transcribe {

// True when the model states a maximum (max_audio_ms above 0) and `n_samples` at its sample rate
// last longer (in whole milliseconds); logs "<who> input too long — %.1f s of audio exceed the %.1f s the model
// supports. Shorten the audio or split it into segments (see transcribe_capabilities.max_audio_ms)."
bool exceeds_max_audio(const transcribe_model& model, int64_t n_samples, const char* who);

// The same for each utterance of a batch (null ones are never refused), logged as
// "<who> utterance <i> input too long ...".
std::vector<bool> utterances_beyond_max_audio(const transcribe_model& model, const float* const* samples,
                                              const int* counts, int n, const char* who);

} // namespace transcribe
