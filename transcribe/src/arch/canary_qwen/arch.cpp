// The family's dispatch table, and the run slot until decoding is built.
#include "arch/canary_qwen/canary_qwen_model.h"
#include "debug/log.h"

namespace transcribe::canary_qwen {

transcribe_status run(transcribe_session* session, const float* samples, int count, const transcribe_run_params*) {
    if (session == nullptr || samples == nullptr || count < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (session->abort_requested()) return TRANSCRIBE_STATUS_ABORTED;
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary_qwen run: transcription is not built into this library yet");
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}

const Arch arch = {k_family, &load,    &init_context, &run,    nullptr, nullptr, nullptr, nullptr,
                   nullptr,  nullptr,  nullptr,       nullptr, nullptr, nullptr, nullptr};

} // namespace transcribe::canary_qwen
