#pragma once
// Speaker segments from per-frame, per-speaker activity probabilities.
#include <vector>

#include "api/model.h"

namespace transcribe {

// probs is frame-major (speaker s of frame f at f * n_speakers + s). Appends, speaker by
// speaker, one segment per run of frames whose probability is above 0.5.
void probs_to_segments(const float* probs, int n_frames, int n_speakers, double ms_per_frame,
                       std::vector<SpeakerSegmentEntry>& out);

} // namespace transcribe
