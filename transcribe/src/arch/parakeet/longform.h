#pragma once
// Where a long recording is cut: speech regions from voice-activity probabilities, pauses
// between them, scan blocks, and the rule that cuts each piece in the latest suitable pause.
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace transcribe::parakeet {
struct ParakeetHParams;
}

namespace transcribe::parakeet::longform {

struct Params {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1;
    double min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0;
    double min_segment_seconds = 1.0;
    double min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    double last_block_min_seconds = 0.5;
    int32_t min_scan_samples = 320;
};

struct Segment {
    int64_t start = 0;
    int64_t length = 0;
};

using Region = std::pair<double, double>; // seconds
using Scanner = std::function<transcribe_status(int64_t start, int64_t length, std::vector<Region>& regions)>;

Params longform_params(const ParakeetHParams& hp);
bool fits_one_segment(int64_t n_samples, const Params& p);
std::vector<Region> speech_regions(const float* probs, int n_frames, const Params& p);
std::vector<Region> pauses_from_speech(std::vector<Region> speech, double total_seconds, const Params& p);
// Every size is at least one sample and at most what remains.
std::vector<int64_t> scan_block_sizes(int64_t n_samples, const Params& p);
// Pieces in ascending order; the scanner's first non-OK status is returned unchanged.
transcribe_status pause_segments(int64_t n_samples, const Params& p, const Scanner& scan, std::vector<Segment>& segments);

} // namespace transcribe::parakeet::longform
