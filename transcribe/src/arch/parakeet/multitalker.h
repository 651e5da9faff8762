#pragma once
// Multitalker decoding: the embedded diarizer finds who speaks when, every active speaker is
// transcribed by an encoder conditioned on that speaker's activity, and the per-speaker
// transcripts are merged into one result with speaker-labelled segments.
#include <cstdint>
#include <string>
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

// One speaker's transcript (speaker is the diarizer's 0-based index).
struct SpeakerDecode {
    int32_t speaker = 0;
    std::vector<transcribe_session::TokenEntry> tokens;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::string text;
    std::string raw_text;
};

transcribe_status run_multitalker(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                  const transcribe_run_params* params);

// Gated mode: the frames of every chunk in which the speaker (or the chunk before) is active,
// chunks of C frames; the last chunk adds frame min(T, its end). probs: T rows of n_spk.
std::vector<int32_t> gated_frames(const std::vector<float>& probs, int T, int n_spk, int spk, int C);
// Gated times count kept frames only: maps them back onto the recording, snapped to frames of
// `fms` milliseconds.
void map_gated_times(SpeakerDecode& d, const std::vector<int32_t>& frames, int64_t fms);
// The speakers' segments, stably ordered by start, into the session's result (speaker + 1 on
// each segment; token, word and segment indices rebased; texts joined with spaces).
void merge_speakers(transcribe_session* s, std::vector<SpeakerDecode>& decodes);

// Pieces of a conditioned one-shot run ------------------------------------------------------
// Masked mode: silence outside the speaker's frames (band-major features, `sub` mel frames
// per diarization frame).
void mask_features(const MultitalkerPass& pass, int32_t sub, std::vector<float>& features, int n_bands, int n_frames);
// Gated mode: the pass's frames that the encoder produces (0 .. last_frame).
std::vector<int32_t> kept_frames(const MultitalkerPass& pass, int32_t last_frame);
// Speaker and background masks of a built and allocated graph, and its kept-frame list.
void upload_speaker_inputs(const MultitalkerPass& pass, const EncoderBuild& b, const std::vector<int32_t>& keep);

} // namespace transcribe::parakeet
