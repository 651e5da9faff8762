#pragma once
// What the single and the batched run share: one encoder pass, the chat prompt around the
// audio, the context limit and the generation budget. Scratch contexts, the scheduler and
// computation go through the audio-language families' shared session steps.
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/audio_lm/session_steps.h"
#include "arch/canary_qwen/canary_qwen_model.h"

namespace transcribe::canary_qwen {

// Logs the message at error level and returns the status.
transcribe_status fail(transcribe_status st, const char* message);
// One encoder pass over `n_frames` mel frames (each mel bin's frames contiguous); the projected
// frames (n_audio rows of the decoder width) land in `audio`. Dumps the encoder's named points
// when `dumps` is set.
transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, const float* mel, int n_frames, bool dumps,
                         std::vector<float>& audio, int32_t& n_audio);

// Prefix, one placeholder per audio frame, suffix.
std::vector<int32_t> chat_prompt(const CanaryQwenModel& m, int32_t n_audio);
// The session's n_ctx when it is below the model's positions, else the positions.
int32_t context_limit(const CanaryQwenSession& s, const CanaryQwenHParams& hp);
// 12 tokens per second of audio, never fewer than the reserve, within what the context leaves.
int32_t generation_budget(const CanaryQwenModel& m, int32_t n_audio, int32_t n_prompt, int32_t limit);
// 1024, 2048, 4096, ... : the first at or above `need`, capped at `cap`.
int32_t window(int64_t need, int32_t cap);

// The text of the generated tokens, one trailing end token dropped.
std::string decode_text(const CanaryQwenModel& m, std::vector<int32_t> tokens);
// The one segment of an utterance of `count` samples.
transcribe_session::SegmentEntry utterance_segment(const std::string& text, int64_t count, int32_t sample_rate);

} // namespace transcribe::canary_qwen
