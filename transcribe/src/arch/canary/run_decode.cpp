// The decoder half of a single run.
#include "arch/canary/run_decode.h"

#include "debug/log.h"

namespace transcribe::canary {

transcribe_status decode_and_finish(CanarySession&, const CanaryModel&, const transcribe_run_params*,
                                    const std::vector<int32_t>&, const std::vector<int32_t>&, int32_t, int32_t, bool) {
    log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: the decoder is not built into this library yet");
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}

} // namespace transcribe::canary
