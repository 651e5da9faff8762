#pragma once
// What the single and the batched run share: scratch contexts and the scheduler, one encoder
// pass, the chat prompt around the audio, the context limit and the generation budget.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"

namespace transcribe::canary_qwen {

constexpr size_t k_mib = 1024 * 1024;

// Logs the message at error level and returns the status.
transcribe_status fail(transcribe_status st, const char* message);
// Replaces the session's compute context with an empty no-allocation one of `bytes`.
bool fresh_compute_ctx(CanaryQwenSession& s, size_t bytes);
// Creates the session's scheduler over the model's back-ends when it has none.
bool ensure_sched(CanaryQwenSession& s, const CanaryQwenModel& m);
// Scheduler reset, then allocation of the graph; `site` tells the call sites apart in logs.
bool alloc_graph(CanaryQwenSession& s, ggml_cgraph* graph, int site);
// Thread count, then the computation; false on a back-end failure.
bool compute(CanaryQwenSession& s, ggml_cgraph* graph);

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
