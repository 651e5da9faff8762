#pragma once
// One utterance's features through the encoder graph to a host copy of its output, shared by
// the single and batched runs.
#include <cstdint>
#include <vector>

#include "arch/canary/canary_model.h"

namespace transcribe::canary {

// `features` band-major (128 rows of n_frames). On success `out` holds Hd x T floats and the
// compute time is added to `encoder_us`. `label` starts the failure lines ("canary run").
transcribe_status encode_to_host(CanarySession& s, const CanaryModel& m, const float* features, int n_frames,
                                 std::vector<float>& out, int32_t& T, int64_t& encoder_us, const char* label,
                                 bool dumps);

} // namespace transcribe::canary
