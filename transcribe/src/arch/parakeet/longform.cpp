// Long-form segmentation: pure arithmetic on sample counts and seconds.
#include "arch/parakeet/longform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "arch/parakeet/parakeet_model.h"
#include "debug/log.h"

namespace transcribe::parakeet::longform {
namespace {

// The shortest decimal form of a stored f32, so 0.3f becomes 0.3 and not 0.30000001192...
double widen(float v) {
    // Six significant digits is what a float reliably carries, so a value written with up to six
    // digits survives the round trip; 32 bytes hold any %.6g output.
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.6g", static_cast<double>(v));
    return std::strtod(buf, nullptr);
}

// Rounds to nearest instead of truncating, so 0.1 s at 16000 Hz gives 1600 even though the product
// is 1600.0000000000002.
int64_t to_samples(double seconds, int32_t rate) { return static_cast<int64_t>(std::rint(seconds * rate)); }

// A region counts only when its end is positive and its start is before end_seconds, so a region
// ending exactly at zero is ignored.
bool has_speech_before(const std::vector<Region>& speech, double end_seconds) {
    return std::any_of(speech.begin(), speech.end(),
                       [&](const Region& r) { return r.second > 0.0 && r.first < end_seconds; });
}

} // namespace

// frame_seconds is subsampling factor times hop over rate; factor 8, hop 160 and rate 16000 give 8
// × 0.01 = 0.08 s. The max with 1 prevents division by a zero rate. last_block_min_seconds and
// min_scan_samples keep their defaults.
Params longform_params(const ParakeetHParams& hp) {
    Params p;
    p.sample_rate = hp.fe.sample_rate;
    p.frame_seconds = hp.encoder.subsampling_factor *
                      (static_cast<double>(hp.fe.hop_length) / static_cast<double>(std::max(1, hp.fe.sample_rate)));
    p.speech_threshold = hp.vad.speech_threshold;
    p.min_speech_seconds = widen(hp.vad.min_speech_seconds);
    p.min_gap_seconds = widen(hp.vad.min_gap_seconds);
    p.max_segment_seconds = widen(hp.segmenter.max_segment_seconds);
    p.min_segment_seconds = widen(hp.segmenter.min_segment_seconds);
    p.min_pause_seconds = widen(hp.segmenter.min_pause_seconds);
    p.scan_block_seconds = widen(hp.segmenter.scan_block_seconds);
    return p;
}

// With 30 s and 16000 Hz, anything up to 480000 samples counts as fitting.
bool fits_one_segment(int64_t n_samples, const Params& p) {
    return to_samples(p.max_segment_seconds, p.sample_rate) >= n_samples;
}

// Frames at or above the threshold form runs, each becoming a [start, end) region in seconds. A
// run merges into the previous region when the gap before it is below min_gap_seconds. Regions
// shorter than min_speech_seconds are dropped only after merging. With 0.08 s frames and a 0.1 s
// gap, runs at frames 0–3 and 5–9 give (0, 0.32) and (0.4, 0.8); the 0.08 s gap merges them into
// (0, 0.8).
std::vector<Region> speech_regions(const float* probs, int n_frames, const Params& p) {
    std::vector<Region> merged;
    // Zero frames also yields an empty result, since the loop below never runs.
    if (n_frames < 0 || !probs) return merged;
    auto close = [&](int a, int b) {
        const double start = a * p.frame_seconds, end = b * p.frame_seconds;
        if (!merged.empty() && start - merged.back().second < p.min_gap_seconds)
            merged.back().second = end;
        else
            merged.emplace_back(start, end);
    };
    // First frame of the current speech run, or -1 while outside one.
    int open = -1;
    for (int i = 0; i < n_frames; ++i) {
        const bool speech = probs[i] >= p.speech_threshold; // NaN compares false
        if (speech && open < 0) open = i;
        if (!speech && open >= 0) {
            close(open, i);
            open = -1;
        }
    }
    // A run still open at the end closes at n_frames, so trailing speech is kept.
    if (open >= 0) close(open, n_frames);
    std::vector<Region> out;
    for (const Region& r : merged) {
        if (r.second - r.first >= p.min_speech_seconds) out.push_back(r);
    }
    return out;
}

// Regions are sorted by start, and covered tracks the furthest end seen, so overlapping regions
// make no false pause. Every gap of at least min_pause_seconds becomes a pause, including the
// leading gap from 0 and the trailing gap to total_seconds. The 1e-6 slack lets a gap computed as
// 0.19999999 meet 0.2. Speech (1,2),(1.5,3) with total 4 gives pauses (0,1) and (3,4).
std::vector<Region> pauses_from_speech(std::vector<Region> speech, double total_seconds, const Params& p) {
    std::sort(speech.begin(), speech.end());
    std::vector<Region> pauses;
    double covered = 0.0;
    for (const Region& r : speech) {
        if (r.first - covered >= p.min_pause_seconds - 1e-6) pauses.emplace_back(covered, r.first);
        covered = std::max(covered, r.second);
    }
    if (total_seconds - covered >= p.min_pause_seconds - 1e-6) pauses.emplace_back(covered, total_seconds);
    return pauses;
}

// Cuts n_samples into blocks of scan_block_seconds, shortening one block so the final remainder is
// never below the guard (at least 4 samples). At 16 kHz with 120 s blocks and a 0.5 s guard,
// 1925000 samples give 1917000 then 8000, not 1920000 then 5000. Zero or negative n_samples gives
// no blocks.
std::vector<int64_t> scan_block_sizes(int64_t n_samples, const Params& p) {
    const int64_t block = to_samples(p.scan_block_seconds, p.sample_rate);
    const int64_t guard = std::max<int64_t>(to_samples(p.last_block_min_seconds, p.sample_rate), 4);
    std::vector<int64_t> sizes;
    int64_t sum = 0;
    while (sum < n_samples) {
        const int64_t remaining = n_samples - sum;
        int64_t size = remaining <= block ? remaining : std::min(block, remaining - guard);
        // A block of no samples, or a guard longer than what is left, would never finish.
        size = std::clamp<int64_t>(size, 1, remaining);
        sizes.push_back(size);
        sum += size;
    }
    return sizes;
}

// Scans block by block, keeping speech regions relative to the current uncut piece. While the
// piece is longer than the maximum, it cuts at the midpoint of the latest pause lying wholly
// inside [min, max] segment seconds. Failing that, it uses the latest pause whose midpoint lies
// there, and failing that, the maximum itself. With pauses (12,12.6) and (28,29) and bounds 1 to
// 30, the cut is at 28.5 s, 456000 samples at 16 kHz.
transcribe_status pause_segments(int64_t n_samples, const Params& p, const Scanner& scan,
                                 std::vector<Segment>& segments) {
    segments.clear();
    if (n_samples <= 0) return TRANSCRIBE_STATUS_OK;
    // A recording that fits in one segment is returned whole without calling the scanner.
    const int64_t max_len = to_samples(p.max_segment_seconds, p.sample_rate);
    if (max_len >= n_samples) {
        segments.push_back({0, n_samples});
        return TRANSCRIBE_STATUS_OK;
    }
    if (max_len < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet long-form: maximum segment of %lld samples",
                static_cast<long long>(max_len));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const double rate = p.sample_rate;
    std::vector<Region> speech, regions;
    // piece_start is the absolute start of the uncut piece; pending counts samples from there to
    // next_block, the absolute start of the next block to scan.
    int64_t piece_start = 0, pending = 0, next_block = 0;
    for (int64_t b : scan_block_sizes(n_samples, p)) {
        const transcribe_status st = scan(next_block, b, regions);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // pending still excludes this block, so the scanner's regions, measured from the block
        // start, are shifted to be relative to the piece start.
        const double offset = static_cast<double>(pending) / rate;
        for (const Region& r : regions) speech.emplace_back(r.first + offset, r.second + offset);
        pending += b;
        next_block += b;
        // A loop rather than a single cut, since one 120 s block can exceed a 30 s maximum several
        // times.
        while (pending > max_len) {
            const std::vector<Region> pauses = pauses_from_speech(speech, static_cast<double>(pending) / rate, p);
            const double lo = p.min_segment_seconds, hi = p.max_segment_seconds;
            const Region* chosen = nullptr;
            // Later matches overwrite earlier ones, so the latest suitable pause wins.
            for (const Region& q : pauses) {
                if (q.first >= lo && q.second <= hi) chosen = &q;
            }
            if (!chosen) {
                for (const Region& q : pauses) {
                    const double mid = (q.first + q.second) * 0.5;
                    if (mid >= lo && mid <= hi) chosen = &q;
                }
            }
            const double cut = chosen ? (chosen->first + chosen->second) * 0.5 : hi;
            const int64_t cut_len = to_samples(cut, p.sample_rate);
            if (cut_len < 1) {
                // A pause at the very start of the piece would never move the cut forward.
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet long-form: a cut of %lld samples makes no progress",
                        static_cast<long long>(cut_len));
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            const double cut_s = static_cast<double>(cut_len) / rate;
            // A piece with no speech before the cut is dropped, though piece_start still advances
            // past it.
            if (has_speech_before(speech, cut_s)) segments.push_back({piece_start, cut_len});
            std::vector<Region> rest;
            for (const Region& r : speech) {
                // Regions crossing the cut are clipped to start at zero in the new piece.
                if (r.second > cut_s) rest.emplace_back(std::max(0.0, r.first - cut_s), r.second - cut_s);
            }
            speech.swap(rest);
            piece_start += cut_len;
            pending -= cut_len;
        }
    }
    // The leftover piece is kept only when it has at least min_scan_samples samples and some
    // speech.
    if (pending >= p.min_scan_samples && has_speech_before(speech, static_cast<double>(pending) / rate))
        segments.push_back({piece_start, pending});
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::parakeet::longform
