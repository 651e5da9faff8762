// The tokenizer's control-token check of prompting texts, kept in its own unit so that the
// prompting layer plugs in here (prompting::check_plain_text on model.tokenizer()) without
// touching the run path. Until then every text passes.
#include "model.h"
#include "run_validation.h"

namespace transcribe {

transcribe_status check_prompting_text(const transcribe_model& /*model*/, const char* /*text*/,
                                       const char* /*label*/) {
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe
