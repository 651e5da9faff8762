/*
 * Turns a frame-major matrix of per-speaker probabilities into speaker segments. Each run of
 * frames above 0.5 becomes one segment, ending at the first frame that is not above 0.5, with
 * speakers numbered from 1.
 */
#include "api/speaker_segments.h"

#include <cmath>
#include <limits>

namespace transcribe {

void probs_to_segments(const float* probs, int n_frames, int n_speakers, double ms_per_frame,
                       std::vector<SpeakerSegmentEntry>& out) {
    if (n_frames < 0 || probs == nullptr) return;
    for (int s = 0; s < n_speakers; ++s) {
        int start = -1;
        // Going one step past the last frame treats it as inactive, so a run that reaches the end
        // is still closed. Frames 3..5 of 6 at 80 ms give 240..480 ms.
        for (int f = 0; f <= n_frames; ++f) {
            const bool active = f < n_frames && probs[size_t(f) * size_t(n_speakers) + size_t(s)] > 0.5f;
            if (active && start < 0) start = f;
            if (!active && start >= 0) {
                SpeakerSegmentEntry e;
                e.t0_ms = std::llround(start * ms_per_frame);
                e.t1_ms = std::llround(f * ms_per_frame);
                e.speaker = s + 1;
                e.confidence = std::numeric_limits<float>::quiet_NaN();
                out.push_back(e);
                start = -1;
            }
        }
    }
}

} // namespace transcribe
