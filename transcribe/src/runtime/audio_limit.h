#pragma once
// The maximum audio length a model states in its capabilities, enforced before a run spends
// anything on the audio.
#include <cstdint>

struct transcribe_model;

namespace transcribe {

// True when the model states a maximum (max_audio_ms above 0) and `n_samples` at its sample rate
// last longer (in whole milliseconds); logs "<who> input too long — %.1f s of audio exceed the %.1f s the model
// supports. Shorten the audio or split it into segments (see transcribe_capabilities.max_audio_ms)."
bool exceeds_max_audio(const transcribe_model& model, int64_t n_samples, const char* who);

} // namespace transcribe
