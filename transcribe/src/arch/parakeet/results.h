#pragma once
// Result building shared by every parakeet run path.
#include <cstdint>
#include <string>

#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

// Unknown and control tokens, "<unk>", and locale tags such as <en-US>.
bool is_strippable_special(const Tokenizer& tok, int32_t id);
// Runs of spaces become one; leading and trailing spaces go.
void normalize_transcript_whitespace(std::string& s);
// The caller's timestamp level, AUTO (or no parameters) meaning the model's own.
int32_t resolve_granularity(const transcribe_model& m, const transcribe_run_params* params);
// Drops what a coarser level does not report, then marks the result present.
void apply_granularity(transcribe_session& s, int32_t granularity);
// Tokens, words, one segment and both texts from the session's raw tokens. Always 0.
transcribe_status build_result_from_raw_tokens(ParakeetSession* s, const ParakeetModel* m,
                                               const transcribe_run_params* params);

} // namespace transcribe::parakeet
