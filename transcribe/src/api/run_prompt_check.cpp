// Prompting texts may not smuggle in the model's control tokens; the tokenizer knows them.
#include "api/model.h"
#include "text/prompting.h"
#include "api/run_validation.h"
#include "text/tokenizer.h"

namespace transcribe {

transcribe_status check_prompting_text(const transcribe_model& model, const char* text, const char* label) {
    const Tokenizer* tok = model.tokenizer();
    if (!tok || !text) return TRANSCRIBE_STATUS_OK;
    return prompting::check_plain_text(*tok, text, label);
}

} // namespace transcribe
