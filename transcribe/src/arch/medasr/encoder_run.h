#pragma once
// What the single and the batched run share: features, the encoder set-up, warnings, dumps.
#include <vector>

#include "arch/medasr/medasr_model.h"

namespace transcribe::medasr {

// Frame-major log-mel features (frames x mels); the front end's status.
int frame_major_features(const MedAsrModel& m, const float* samples, int n, int threads, std::vector<float>& out,
                         int& frames);
// New compute context, encoder graph, scheduler and allocation, then the inputs uploaded.
transcribe_status encode(MedAsrSession& s, const MedAsrModel& m, const float* features, int frames, int batch,
                         bool with_masks, EncoderBuild& g);
// Warns when `frames` encoder frames lie beyond the rotary range (index < 0: single run).
void warn_past_rope_range(const MedAsrHParams& hp, int index, int frames);
// With dumping on: the output norm as "dec.enc_out" (utterances < 0) or one slice per utterance.
void dump_encoder_output(MedAsrSession& s, const EncoderBuild& g, int utterances);
bool model_usable(const transcribe_session* session);

} // namespace transcribe::medasr
