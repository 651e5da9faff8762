// Several utterances in one call: one after another through the single run.
#include "arch/canary/canary_model.h"
#include "runtime/batch.h"

namespace transcribe::canary {

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return run_batch_serial(session, samples, counts, n,
                            [&](const float* x, int count) { return run(session, x, count, params); });
}

} // namespace transcribe::canary
