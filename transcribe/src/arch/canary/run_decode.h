#pragma once
// The decoder half of a single run: K/V cache, cross K/V, prompt prefill, greedy steps and the
// session's result.
#include <cstdint>
#include <vector>

#include "arch/canary/canary_model.h"

namespace transcribe::canary {

encdec::DecoderShape decoder_shape(const CanaryHParams& hp);

// The transcript (special tokens dropped unless the request keeps them, one leading space
// removed), its one segment, and the raw text of the prefix and every generated token.
void write_result(CanarySession& s, const CanaryModel& m, const transcribe_run_params* params,
                  const std::vector<int32_t>& prefix, const std::vector<int>& tokens);

// The session's host copy of the encoder output (T frames) is decoded after `prompt`; `prefix`
// holds the prompt's trailing transcript-prefix tokens. `n_ctx` is the decoder context.
transcribe_status decode_and_finish(CanarySession& s, const CanaryModel& m, const transcribe_run_params* params,
                                    const std::vector<int32_t>& prompt, const std::vector<int32_t>& prefix, int32_t T,
                                    int32_t n_ctx, bool dumps);

} // namespace transcribe::canary
