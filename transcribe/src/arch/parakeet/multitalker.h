#pragma once
// Multitalker decoding: the embedded diarizer finds who speaks when, every active speaker is
// transcribed by an encoder conditioned on that speaker's activity, and the per-speaker
// transcripts are merged into one result with speaker-labelled segments.
#include <cstdint>
#include <vector>

#include "arch/parakeet/graphs.h"
#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

// What one speaker's decode is conditioned on.
struct MultitalkerPass {
    bool gated = true;                    // false: the features are masked instead
    float threshold = 0.5f;
    float silence_fill = -16.635499954223633f; // ln(2^-24), the log-mel value of silence
    std::vector<float> speaker_probs;     // per diarization frame
    std::vector<float> background;        // 1 where another active speaker talks
    std::vector<int32_t> frames;          // gated: encoder frames to decode, ascending
};

transcribe_status run_multitalker(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                  const transcribe_run_params* params);

// Pieces of a conditioned one-shot run ------------------------------------------------------
// Masked mode: silence outside the speaker's frames (band-major features, `sub` mel frames
// per diarization frame).
void mask_features(const MultitalkerPass& pass, int32_t sub, std::vector<float>& features, int n_bands, int n_frames);
// Gated mode: the pass's frames that the encoder produces (0 .. last_frame).
std::vector<int32_t> kept_frames(const MultitalkerPass& pass, int32_t last_frame);
// Speaker and background masks of a built and allocated graph, and its kept-frame list.
void upload_speaker_inputs(const MultitalkerPass& pass, const EncoderBuild& b, const std::vector<int32_t>& keep);

} // namespace transcribe::parakeet
