#pragma once
// The stream slots and the incremental step behind them.
#include "arch/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

// Encoder ring positions; the step needs room for the window plus one 512-frame chunk.
constexpr int32_t k_enc_ring = 1536;

transcribe_status stream_process(Session& s, const Model& m, bool final, bool* changed);
// Moves ring slots fill - keep .. fill - 1 to 0 .. keep - 1 in every layer.
void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t fill);

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* params,
                                  const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int count,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

} // namespace transcribe::voxtral_realtime
