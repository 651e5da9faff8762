#pragma once
// Steps the single and the batched run share.
#include "arch/funasr_nano/funasr_model.h"

namespace transcribe::funasr_nano {

// A session whose model has back-ends and a front-end.
bool usable(const transcribe_session* session);
// The caller's context limit when below the model's positions, else the positions.
int context_limit(const FunAsrNanoSession& s, const FunAsrNanoHParams& hp);
// Replaces the session's compute context by a no-allocation one of `mib` MiB; 7 on failure.
transcribe_status reset_ctx(FunAsrNanoSession& s, size_t mib);
// Encoder and adaptor over the session's features into its `adapted` rows; `quiet` skips the
// log lines (the batched run skips such an utterance silently).
transcribe_status encode_and_adapt(FunAsrNanoSession& s, const FunAsrNanoModel& m, int n_frames, bool quiet);

} // namespace transcribe::funasr_nano
