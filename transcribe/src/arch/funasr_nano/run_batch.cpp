// Several utterances. Without flash attention, for one utterance or while dumping, they run one
// by one; otherwise encoders and adaptors run per utterance and the decoders together.
#include "arch/funasr_nano/funasr_model.h"
#include "arch/funasr_nano/run_steps.h"
#include "runtime/batch.h"

namespace transcribe::funasr_nano {

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(session, samples, counts, n, [&](const float* s, int count) {
        return run(session, s, count, params);
    });
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (n <= 0 || samples == nullptr || !usable(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return run_batch_serial(session, samples, counts, n, params);
}

} // namespace transcribe::funasr_nano
