#pragma once
// What transcribe_run checks of the caller's run parameters before any family code runs.
#include "transcribe.h"

struct transcribe_model;

namespace transcribe {

// Enumeration ranges, timestamps, languages and translation pair, then prompting.
transcribe_status validate_common(const transcribe_model& model, const transcribe_run_params& p);
// Vocabulary, transcript prefix and instruct-task rules (logged as "transcribe_run: ...").
transcribe_status validate_prompting(const transcribe_model& model, const transcribe_run_params& p);
// Level-2 lines for pnc, itn and diarize requests the model cannot honour.
void warn_unsupported_controls(const transcribe_model& model, const transcribe_run_params& p);
// Drops what the model has no slot for and checks the remaining prompting texts.
transcribe_status prepare_prompting(const transcribe_model& model, transcribe_run_params& p);

// Tokenizer check of one prompting text (vocabulary term, prompt or prefix); answers 0 when
// the text is well-formed UTF-8 and holds no control token the model's tokenizer knows.
transcribe_status check_prompting_text(const transcribe_model& model, const char* text, const char* label);

} // namespace transcribe
