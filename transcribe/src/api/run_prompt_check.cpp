// Prompting texts must be well-formed UTF-8 and may not smuggle in the model's control tokens; the tokenizer
// knows them.
#include "api/model.h"
#include "text/prompting.h"
#include "api/run_validation.h"
#include "text/tokenizer.h"
#include "text/unicode.h"
#include "debug/log.h"

namespace transcribe {

transcribe_status check_prompting_text(const transcribe_model& model, const char* text, const char* label) {
    const Tokenizer* tok = model.tokenizer();
    if (!tok || !text) return TRANSCRIBE_STATUS_OK;
    // The encoder would only throw on it once the run had started and cleared the last result.
    if (!unicode::is_valid_utf8(text)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_run: %s is not valid UTF-8", label);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return prompting::check_plain_text(*tok, text, label);
}

} // namespace transcribe
