#pragma once
// The single-utterance run and the decoder loop the stream and the batch share.
#include <string>

#include "arch/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

// Drafted tokens per verify pass: 1 by default, 0 for plain steps, at most 8.
int32_t draft_count(const transcribe_run_params* params);

// The transcript of one clip at a delay of `delay` tokens, with c drafted tokens per pass.
transcribe_status forward_buffer(Session& s, const Model& m, const float* samples, int count, int32_t delay,
                                 bool dumps, int32_t c, std::string& text);

transcribe_status run(transcribe_session* session, const float* samples, int count,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* counts, int n,
                            const transcribe_run_params* params);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int* counts, int n,
                                   const transcribe_run_params* params);

} // namespace transcribe::voxtral_realtime
