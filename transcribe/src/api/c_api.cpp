// The record defaults, status texts and small queries of the C interface.
#include <cstring>

#include "api/c_records.h"
#include "api/model.h"
#include "transcribe.h"

namespace {

// Indexed by status value, so the order must match transcribe_status from 0 to 21; a new status
// without a text here reads as "unknown status".
const char* const k_status_texts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

} // namespace

using transcribe::zero_with_size;

extern "C" {

const char* transcribe_status_string(unsigned int status) {
    // The bound comes from the array's length, so 22 and above give "unknown status"; a negative
    // status converted to unsigned becomes large and lands here too.
    if (status >= sizeof k_status_texts / sizeof k_status_texts[0]) return "unknown status";
    return k_status_texts[status];
}

void transcribe_model_load_params_init(transcribe_model_load_params* params) {
    // All load defaults are zero: back-end AUTO, no device, weights mapped.
    if (params) zero_with_size(params);
}

void transcribe_session_params_init(transcribe_session_params* params) {
    if (params) zero_with_size(params);
}

void transcribe_run_params_init(transcribe_run_params* params) {
    if (!params) return;
    zero_with_size(params);
    // Only these two run defaults differ from zero: timestamps AUTO, and speculative_tokens -1 for
    // the family's default.
    params->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
    params->speculative_tokens = -1;
}

void transcribe_capabilities_init(transcribe_capabilities* caps) {
    if (caps) zero_with_size(caps);
}

// The order matters: a record under 16 bytes gives BAD_STRUCT_SIZE before its kind is read, a
// wrong kind gives INVALID_ARGUMENT before min_size is looked at; a 16-byte WHRN record checked
// against min_size 80 gives BAD_STRUCT_SIZE.
transcribe_status transcribe_ext_check(const void* ext, uint32_t kind, uint64_t min_size) {
    if (ext == nullptr) return TRANSCRIBE_STATUS_OK;
    const transcribe_ext_header header = transcribe::ext_header_of(ext);
    if (header.struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    if (header.kind != kind) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (header.struct_size < min_size) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    return TRANSCRIBE_STATUS_OK;
}

bool transcribe_model_supports(const transcribe_model* model, unsigned int feature) {
    // A null model answers false without reaching has_feature.
    return model != nullptr && model->has_feature(feature);
}

} // extern "C"
