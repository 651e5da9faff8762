#pragma once
// What the single and the batched run share: scratch contexts and the scheduler, the chunk
// layout of the mel input, the decoder's limits and the result text.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_model.h"

namespace transcribe::voxtral {

constexpr size_t k_mib = 1024 * 1024;

// Replaces the session's compute context with an empty no-allocation one of `bytes`.
bool fresh_compute_ctx(VoxtralSession& s, size_t bytes);
// Creates the session's scheduler over the model's back-ends when it has none.
bool ensure_sched(VoxtralSession& s, const VoxtralModel& m);
// Scheduler reset, then allocation of the graph; `site` tells the call sites apart in logs.
bool alloc_graph(VoxtralSession& s, ggml_cgraph* graph, int site);
// Thread count, then the computation; false on a back-end failure.
bool compute_graph(VoxtralSession& s, ggml_cgraph* graph);

// Frames [first, first + count) of a mel-major matrix (bins x n_frames), one frame's bins
// contiguous, written to out.
void chunk_frames(const std::vector<float>& mel, int bins, int n_frames, int64_t first, int count, float* out);

// The decoder's context limit: the session's n_ctx when it is below the model's positions.
int32_t context_limit(const VoxtralSession& s, const VoxtralHParams& hp);
// Tokens a transcription may generate: max(reserve, audio tokens) within what the context leaves.
int32_t token_budget(int32_t n_audio, int32_t n_prompt, int32_t limit);
// 1024, 2048, 4096, ... : the first at or above `need`, capped at `cap`.
int32_t mask_width(int64_t need, int32_t cap);

// Index of the largest value (the lowest index among equals).
int32_t argmax(const std::vector<float>& v);

// The decoded output (one trailing end token dropped): raw text and text trimmed of white space.
void decode_output(const VoxtralModel& m, std::vector<int32_t> tokens, std::string& raw, std::string& text);
// The one segment of an utterance of `count` samples.
transcribe_session::SegmentEntry utterance_segment(const std::string& text, int64_t count, int32_t sample_rate);

// Logs the message at error level and returns the status.
transcribe_status fail(transcribe_status st, const char* message);

void log_too_long(const char* who, int index, int32_t n_audio, int32_t n_prompt, int32_t limit);

} // namespace transcribe::voxtral
