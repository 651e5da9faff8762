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

// The environment switches of multitalker decoding.
struct MultitalkerSwitches {
    bool gated = true;          // TRANSCRIBE_MULTITALKER_MODE is not "masked"
    bool offline = false;       // TRANSCRIBE_MULTITALKER_OFFLINE: one whole-utterance pass per speaker
    bool ref_bg_compat = false; // TRANSCRIBE_MULTITALKER_REF_BG_COMPAT (read once per process)
};
MultitalkerSwitches read_multitalker_switches();

transcribe_status run_multitalker(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                  const transcribe_run_params* params);
// The same with the switches given instead of read from the environment.
transcribe_status run_multitalker(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                  const transcribe_run_params* params, const MultitalkerSwitches& sw);

// Diarization probabilities of the run: T frames of n_spk speakers, frame-major.
struct Diarization {
    std::vector<float> probs;
    int T = 0;
    int n_spk = 0;
    std::vector<int32_t> active; // speakers above the threshold somewhere, ascending
    // Some frame in [begin, end) (clipped to [0, T)) where the speaker is above 0.5.
    bool active_in(int32_t spk, int begin, int end) const;
    // The speaker's probability per frame, and 1 where another active speaker talks.
    void conditioning(int32_t spk, std::vector<float>& speaker_probs, std::vector<float>& background) const;
};

struct StageTimes {
    int64_t frontend = 0, encoder = 0, decoder = 0;
};

// Every active speaker decoded chunk by chunk through the cache-aware streaming chunk, each with
// its own caches and decoder state; appends one decode per speaker that produced tokens.
transcribe_status run_streaming_passes(ParakeetSession* s, ParakeetModel* m, const float* samples, int n_samples,
                                       const transcribe_run_params* params, const Diarization& diar, bool gated,
                                       bool ref_bg_compat, std::vector<SpeakerDecode>& out, StageTimes& times);
// Moves the session's result into `d`.
void take_speaker_result(transcribe_session* s, SpeakerDecode& d);

// Pieces of the streaming passes ----------------------------------------------------------
// One chunk of the passes over n_frames feature frames: new frames [start, end), its window
// (pre-encode history included) from `window` (below 0 at the start: zeros there).
struct MultitalkerChunk {
    int32_t start = 0, end = 0, window = 0;
};
std::vector<MultitalkerChunk> multitalker_chunk_grid(const fastconformer::EncoderHParams& e, int n_frames);
// Masked mode: a chunk's features (band-major, n_cols columns, the first `cache` of them
// history) silenced outside the speaker's frames; chunk `index` of C encoder frames.
void mask_chunk_features(const MultitalkerPass& pass, int32_t sub, int32_t C, int index, int cache,
                         std::vector<float>& chunk, int n_bands, int n_cols);
// The background input of the reference's streaming passes: over O frames from t0, 1 where a
// speaker column 0 .. k-1 other than `spk` is above 0.5 (k = speakers taking part).
std::vector<float> compat_background(const Diarization& diar, int t0, int O, int32_t spk, int k);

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
