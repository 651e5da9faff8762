#pragma once
// Stops a decoder whose output has started to loop. TRANSCRIBE_NO_REPETITION_GUARD turns
// both functions off (read once per process).
#include <vector>

#include "transcribe.h"

namespace transcribe {

bool repetition_guard_enabled();

// True (after cutting the repeats down to one copy and logging) when the tail of `tokens`
// repeats a block of 1..128 tokens often enough.
bool stop_on_repetition(std::vector<int>& tokens, const char* label, transcribe_log_level level);

// At a budget stop: drops the trailing repeats of a block of 1..256 tokens, if any.
void trim_repetition_at_budget_stop(std::vector<int>& tokens, const char* label, transcribe_log_level level);

} // namespace transcribe
