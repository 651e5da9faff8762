#pragma once
// The instruction prompt the decoder reads: control tokens, one placeholder per audio
// embedding, then the task (transcription with an optional language, or an instruction).
#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_model.h"

namespace transcribe::voxtral {

struct Prompt {
    std::vector<int32_t> ids;
    int32_t prefix = 0; // ids before the first placeholder
    int32_t suffix = 0; // ids after the last placeholder
};

// True when the run follows an instruction (instruct, or translate to a target), written to `out`.
bool instruct_instruction(const transcribe_run_params* params, std::string& out);
transcribe_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                             Prompt& out);
transcribe_status build_instruct_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                        Prompt& out);
// The prompt a run with these parameters reads.
transcribe_status build_prompt(const VoxtralModel& m, const transcribe_run_params* params, int32_t n_audio,
                               Prompt& out);

} // namespace transcribe::voxtral
