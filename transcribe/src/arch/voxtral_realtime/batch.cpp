// Several utterances in one call. Utterances run one after another through the single run;
// each result set is cleared before its utterance runs.
#include "arch/voxtral_realtime/run.h"
#include "debug/debug_dump.h"
#include "runtime/batch.h"

namespace transcribe::voxtral_realtime {

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params) {
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto* m = static_cast<const Model*>(session->model);
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return run_batch_serial(session, samples, counts, n, params);
}

} // namespace transcribe::voxtral_realtime
