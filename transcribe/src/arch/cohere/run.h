#pragma once
// Steps the one-shot and the batched run share.
#include <cstdint>
#include <vector>

#include "arch/cohere/cohere_model.h"
#include "blocks/encdec_run.h"

namespace transcribe::cohere {

// Failure lines of the encoder step; the one-shot and the batched run word them differently.
struct EncodeMessages {
    const char* no_context;
    const char* alloc_failed;
    const char* compute_failed; // with %d, or null for no line
};

// Encodes `features` (n_mels rows of n_frames) into s.enc_host ([Hd, T_enc]) on the session's
// scheduler, dumping the encoder's points when `dumps`. The compute time is added to
// `compute_us`.
transcribe_status encode_to_host(CohereSession& s, const CohereModel& m, const float* features, int n_frames,
                                 bool dumps, const EncodeMessages& msg, int32_t& t_enc, int64_t& compute_us);

// The predicted encoder length of n_frames when it exceeds what the model accepts, else 0.
int32_t too_long_encoder_frames(const CohereModel& m, int n_frames);

// The decoder the shared encoder-decoder run drives, its cache of the session's K/V type.
encdec::Decoder decoder_of(const CohereModel& m, int32_t kv_option);

} // namespace transcribe::cohere
