#pragma once
// The parakeet run paths and the pieces they share.
#include <cstdint>
#include <vector>

#include "arch/parakeet/graphs.h"
#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

struct MultitalkerPass;

// Attention type from the session's K/V option: 1 F32, 2 F16, else chosen from the weights.
ggml_type attention_type(int32_t kv_option);
// The id of the run's language in the prompt dictionary (auto id without a language), or -1.
int resolve_prompt_id(const ParakeetHParams& hp, const char* language);
// P x T x B one-hot rows; false for an id outside [0, P).
bool fill_prompt_one_hot(std::vector<float>& out, int P, int T, int B, const std::vector<int32_t>& ids);
// Host decoding of T encoder rows of D values, then the result.
transcribe_status decode_and_populate(ParakeetSession* s, const ParakeetModel* m, const transcribe_run_params* params,
                                      const float* enc, int T, int D, int batch_index, const char* dump_name);
// Resolves `language` in the prompt dictionary and uploads one-hot rows for `batch` utterances;
// 10 or 4 after a log line that starts with `label`.
transcribe_status upload_prompt_one_hot(ggml_tensor* t, const ParakeetHParams& hp, const char* language, int batch,
                                        const char* label);
// Debug dumps of an encoder graph's stages (when dumping is on).
void dump_encoder_stage(ggml_tensor* t, const char* name, const char* kind);
void dump_encoder_stages(const EncoderBuild& b, bool whole_output);
void dump_all_block_outputs(const EncoderBuild& b);
// The session's scheduler over the model's back-ends, made once.
transcribe_status ensure_scheduler(ParakeetSession* s, const ParakeetModel* m);
// One encoder graph over all samples, then host decoding; `pass` conditions the encoder on one
// speaker (multitalker decoding).
transcribe_status run_one_shot_inner(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                     const transcribe_run_params* params, const MultitalkerPass* pass = nullptr);
// Pieces cut at pauses by the voice-activity head, each run one-shot, joined on one timeline.
transcribe_status run_longform(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                               const transcribe_run_params* params);

} // namespace transcribe::parakeet
