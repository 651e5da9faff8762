#pragma once
// Steps the single and the batched run share.
#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "ggml.h"

namespace transcribe::qwen3_asr {

// Log-mel features of one utterance into `mel` (rows = the front end's mel count).
transcribe_status compute_features(QwenAsrSession& s, const QwenAsrModel& m, const float* samples, int n_samples,
                                   std::vector<float>& mel, int& n_frames);
// About 12 answer tokens per second of audio, at least 256, at most `room`, not negative.
int token_budget(const QwenAsrModel& m, int n_audio, int room);
// Sample count to milliseconds in 64 bits (32 bits overflow past about two minutes).
int64_t samples_to_ms(int64_t n_samples, int32_t sample_rate);
// n x n F16: 0 where column <= row, minus infinity elsewhere.
std::vector<ggml_fp16_t> causal_mask(int n);

} // namespace transcribe::qwen3_asr
