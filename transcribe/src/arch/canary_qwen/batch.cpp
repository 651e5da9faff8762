// The batched run: each utterance through the single-utterance run, one result per utterance
// in input order.
#include "arch/canary_qwen/canary_qwen_model.h"
#include "runtime/batch.h"

namespace transcribe::canary_qwen {

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const CanaryQwenModel*>(session->model);
    if (m == nullptr || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return transcribe::run_batch_serial(session, samples, counts, n,
                                        [&](const float* x, int count) { return run(session, x, count, params); });
}

} // namespace transcribe::canary_qwen
