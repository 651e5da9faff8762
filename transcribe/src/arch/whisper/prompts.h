#pragma once
// Where a whisper decoder input's prompt part comes from: the extension's initial prompt or
// prompt tokens, or the run's generic vocabulary and prompt; the transcript prefix; and the
// text of earlier windows fed back as conditioning.
#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"

namespace transcribe::whisper {

// The caller's extension record (or the defaults), with its bool normalised.
transcribe_whisper_run_ext read_run_ext(const transcribe_run_params* params);
// Non-finite temperatures and thresholds: 1.
transcribe_status check_ext_numbers(const transcribe_whisper_run_ext& ext);
// An initial prompt that is not well-formed UTF-8: 1.
transcribe_status check_initial_prompt_text(const transcribe_whisper_run_ext& ext);
bool has_generic_prompt(const transcribe_run_params* params);
bool has_ext_prompt(const transcribe_whisper_run_ext& ext);

transcribe_status whisper_prefix_ids(const WhisperModel& model, const char* prefix, std::vector<int32_t>& out);
transcribe_status whisper_generic_prompt_ids(const WhisperModel& model, const transcribe_run_params* params,
                                             int32_t budget, int32_t eot, std::vector<int32_t>& out);

// The "<|startofprev|>" id, or -1.
int32_t resolve_sop(const WhisperModel& model);
int32_t prompt_budget(const WhisperModel& model, const transcribe_whisper_run_ext& ext);

struct PromptState {
    int32_t sop = -1;
    int32_t budget = 0;
    std::vector<int32_t> prefix;       // X
    std::vector<int32_t> first_prompt; // W1
    std::vector<int32_t> later_prompt; // W
    std::vector<std::vector<int32_t>> previous_text;
    bool conditioning = false;
    bool all_segments = false;
};

// Checks and builds everything of a run's prompts before its first window.
transcribe_status setup_prompts(const WhisperModel& model, const transcribe_run_params* params,
                                const transcribe_whisper_run_ext& ext, PromptState& out);
// The shared prompt of a batched run: sop and the fitted window prompt, or nothing.
transcribe_status batch_shared_prompt(const WhisperModel& model, const transcribe_run_params* params,
                                      const transcribe_whisper_run_ext& ext, std::vector<int32_t>& out);
// The tokens placed before the start token of a window.
std::vector<int32_t> window_prompt_part(const PromptState& state, bool first_window, int32_t tb, int32_t n_vocab);

} // namespace transcribe::whisper
