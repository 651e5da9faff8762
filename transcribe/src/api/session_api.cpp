// Recognition sessions: creation, release, capabilities and the transcript.
#include "arch/arch.h"
#include "api/c_records.h"
#include "api/errors.h"
#include "api/model.h"

namespace {

// Fields past the caller's struct_size are not checked, matching how the record is read.
transcribe_status check_session_params(const transcribe_session_params& p) {
    if (p.struct_size < TRANSCRIBE_SESSION_PARAMS_MIN_SIZE) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    if (p.n_threads < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The unsigned cast rejects a negative kv_type along with values above 2.
    if (uint32_t(p.kv_type) > 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // n_ctx lies beyond a 16-byte record and must not be read there.
    if (p.struct_size >= 20 && p.n_ctx < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return TRANSCRIBE_STATUS_OK;
}

} // namespace

extern "C" transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                                     transcribe_session** out) {
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
    transcribe_session_params defaults;
    transcribe_session_params_init(&defaults);
    // A null params pointer means the initialised defaults.
    const transcribe_session_params* p = params ? params : &defaults;
    transcribe_status st = check_session_params(*p);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (model->arch == nullptr || model->arch->init_context == nullptr) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    try {
        st = model->arch->init_context(model, p, out);
    } catch (...) {
        st = transcribe::translate_current_exception("transcribe_session_init");
    }
    // A family may leave a partly built session behind on failure; it is freed so the caller only
    // ever gets null.
    if (st != TRANSCRIBE_STATUS_OK && *out != nullptr) {
        transcribe_session_free(*out);
        *out = nullptr;
    }
    return st;
}

extern "C" void transcribe_session_free(transcribe_session* session) {
    if (session == nullptr) return;
    try {
        // Ownership and the model pointer are read before the delete, because the session is gone
        // afterwards; the model is freed only after the session's own teardown has run.
        transcribe_model* owned = session->owns_model ? session->model : nullptr;
        delete session;
        transcribe_model_free(owned);
    } catch (...) {
        transcribe::log_teardown_exception("transcribe_session_free");
    }
}

extern "C" transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                               transcribe_capabilities* caps) {
    if (model == nullptr || caps == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (caps->struct_size < TRANSCRIBE_CAPABILITIES_MIN_SIZE) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
    // The caller's struct_size is kept in the copy, and only that many bytes are written, so a
    // smaller, older record is never overrun. The copied language pointers point into the model
    // and last as long as it does.
    transcribe_capabilities full = model->caps;
    full.struct_size = caps->struct_size;
    transcribe::copy_record_prefix(*caps, &full, caps->struct_size);
    return TRANSCRIBE_STATUS_OK;
}

extern "C" const char* transcribe_full_text(const transcribe_session* session) {
    // Returns an empty string, never null, when there is no result; the pointer stays valid only
    // until the session's text changes.
    if (session == nullptr || !session->has_result) return "";
    return session->text.c_str();
}
