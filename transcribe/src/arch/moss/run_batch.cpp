// Several recordings in one call.
#include "arch/moss/moss_model.h"
#include "runtime/batch.h"

namespace transcribe::moss {

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples, int n,
                            const transcribe_run_params* params) {
    if (n <= 0 || n_samples == nullptr || samples == nullptr || session == nullptr)
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return run_batch_serial(session, samples, n_samples, n,
                            [&](const float* s, int count) { return run(session, s, count, params); });
}

} // namespace transcribe::moss
