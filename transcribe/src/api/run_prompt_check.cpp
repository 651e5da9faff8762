// Prompting texts may not smuggle in the model's control tokens; the tokenizer knows them.
#include "model.h"
#include "prompting.h"
#include "run_validation.h"
#include "tokenizer.h"

namespace transcribe {

transcribe_status check_prompting_text(const transcribe_model& model, const char* text, const char* label) {
    const Tokenizer* tok = model.tokenizer();
    if (!tok || !text) return TRANSCRIBE_STATUS_OK;
    return prompting::check_plain_text(*tok, text, label);
}

} // namespace transcribe
