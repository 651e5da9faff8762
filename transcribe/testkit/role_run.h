#pragma once
// A fixed test signal (one second, or that second repeated) through whichever role a loaded model
// serves (recognition, voice activity, language identification or diarization), on one thread,
// stopped through the abort callback once a time budget is spent. What the loader fuzzing and the
// hostile-file table share; it reaches the roles without a C entry point through their operation
// tables.
#include <vector>

#include "transcribe.h"

namespace transcribe::testkit {

// A tone with a little seeded noise, one second at 16 kHz.
const std::vector<float>& one_second_signal();

// The status of the run (any status is an answer); the model stays owned by the caller. A
// budget of 0 leaves the abort callback unset.
transcribe_status run_one_second(transcribe_model* model, double budget_seconds);
// The same with `audio_seconds` of the signal (the second repeated).
transcribe_status run_signal(transcribe_model* model, double audio_seconds, double budget_seconds);

} // namespace transcribe::testkit
