#pragma once
// The decoder half of a single run: K/V cache, cross K/V, prompt prefill, greedy steps and the
// session's result.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "blocks/encdec_run.h"

namespace transcribe::canary {

encdec::DecoderShape decoder_shape(const CanaryHParams& hp);

// The transcript (special tokens dropped unless kept, one leading space removed) and the raw
// text of the prefix and every generated token.
void transcript_texts(const CanaryModel& m, bool keep_special, const std::vector<int32_t>& prefix,
                      const std::vector<int>& tokens, std::string& text, std::string& raw);

// The decoder the shared encoder-decoder run drives, its cache of the session's K/V type.
encdec::Decoder decoder_of(const CanaryModel& m, int32_t kv_option);

// Twelve tokens per second of T encoder frames, at least the family's minimum, within the
// room the context leaves after the prompt (may be negative).
int32_t token_budget(const CanaryModel& m, int32_t T, int32_t n_ctx, int32_t n_prompt);

// The session's host copy of the encoder output (T frames) is decoded after `prompt`; `prefix`
// holds the prompt's trailing transcript-prefix tokens. `n_ctx` is the decoder context.
transcribe_status decode_and_finish(CanarySession& s, const CanaryModel& m, const transcribe_run_params* params,
                                    const std::vector<int32_t>& prompt, const std::vector<int32_t>& prefix, int32_t T,
                                    int32_t n_ctx, bool dumps);

} // namespace transcribe::canary
