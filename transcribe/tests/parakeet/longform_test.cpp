// Long-form segmentation as pure tables: speech regions, pauses, scan blocks and the cuts.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/parakeet/longform.h"

namespace {

using namespace transcribe::parakeet::longform;

Params params() {
    Params p;
    p.sample_rate = 100; // one sample per 10 ms keeps the tables readable
    p.frame_seconds = 0.08;
    p.max_segment_seconds = 3.0;
    p.min_segment_seconds = 1.0;
    p.min_pause_seconds = 0.2;
    p.scan_block_seconds = 4.0;
    p.min_scan_samples = 5;
    return p;
}

void expect_regions(const std::vector<Region>& got, const std::vector<Region>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].first, want[i].first, 1e-9) << i;
        EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << i;
    }
}

TEST(ParakeetLongform, SpeechRegions) {
    const Params p = params();
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> probs;
        std::vector<Region> want;
    };
    const Case cases[] = {
        // Two runs one frame apart (0.08 s < 0.1 s gap) merge.
        {{0.9f, 0.9f, 0.1f, 0.9f, 0.9f}, {{0.0, 0.4}}},
        // Two frames apart stay two; the first is long enough, the last (one frame) is dropped.
        {{0.9f, 0.9f, 0.1f, 0.1f, 0.9f}, {{0.0, 0.16}}},
        // NaN is not speech; a run open at the end closes there; the threshold itself counts.
        {{nan, 0.5f, 0.5f}, {{0.08, 0.24}}},
        {{}, {}},
    };
    for (const Case& c : cases)
        expect_regions(speech_regions(c.probs.data(), static_cast<int>(c.probs.size()), p), c.want);
    EXPECT_TRUE(speech_regions(nullptr, -1, p).empty());
}

TEST(ParakeetLongform, Pauses) {
    const Params p = params();
    // Unsorted input; a gap of exactly the minimum pause counts; overlapping speech is merged.
    expect_regions(pauses_from_speech({{1.0, 1.5}, {0.2, 0.8}, {1.3, 1.4}}, 2.0, p),
                   {{0.0, 0.2}, {0.8, 1.0}, {1.5, 2.0}});
    expect_regions(pauses_from_speech({{0.1, 1.9}}, 2.0, p), {});
    expect_regions(pauses_from_speech({}, 1.0, p), {{0.0, 1.0}});
}

TEST(ParakeetLongform, ScanBlockSizes) {
    Params p = params();
    struct Case {
        int64_t n;
        double block_seconds;
        double guard_seconds;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {1000, 4.0, 0.5, {400, 400, 200}},
        {830, 4.0, 0.5, {400, 380, 50}}, // the last block keeps the guard
        {400, 4.0, 0.5, {400}},
        // A guard longer than the block would make non-positive blocks: one sample at least.
        {12, 0.04, 0.5, {1, 1, 1, 1, 1, 1, 1, 1, 4}},
        {3, 0.001, 0.5, {1, 1, 1}}, // a block of zero samples
    };
    for (const Case& c : cases) {
        p.scan_block_seconds = c.block_seconds;
        p.last_block_min_seconds = c.guard_seconds;
        EXPECT_EQ(scan_block_sizes(c.n, p), c.want) << c.n << " " << c.block_seconds;
    }
}

struct FakeScan {
    // Speech of the whole recording in seconds; each block sees its part, block-relative.
    std::vector<Region> speech;
    double rate = 100;
    int calls = 0;
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    transcribe_status operator()(int64_t start, int64_t length, std::vector<Region>& out) {
        ++calls;
        out.clear();
        const double a = start / rate, b = (start + length) / rate;
        for (const Region& r : speech) {
            if (r.second <= a || r.first >= b) continue;
            out.emplace_back(std::max(r.first, a) - a, std::min(r.second, b) - a);
        }
        return status;
    }
};

std::vector<std::pair<int64_t, int64_t>> pieces(int64_t n, const Params& p, FakeScan& scan,
                                                transcribe_status* st = nullptr) {
    std::vector<Segment> segs;
    const transcribe_status s = pause_segments(n, p, std::ref(scan), segs);
    if (st) *st = s;
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const Segment& g : segs) out.emplace_back(g.start, g.length);
    return out;
}

TEST(ParakeetLongform, Cuts) {
    const Params p = params();
    struct Case {
        const char* what;
        int64_t n;
        std::vector<Region> speech;
        std::vector<std::pair<int64_t, int64_t>> want;
        int calls;
    };
    const std::vector<Case> cases = {
        {"fits one segment, no scan", 300, {{0.0, 3.0}}, {{0, 300}}, 0},
        {"no speech at all", 1000, {}, {}, 3},
        {"cut in the latest pause inside [min, max]",
         700,
         {{0.0, 1.2}, {1.5, 2.4}, {2.7, 6.5}},
         {{0, 255}, {255, 300}, {555, 145}},
         2},
        {"no pause: hard cut at max", 700, {{0.0, 7.0}}, {{0, 300}, {300, 300}, {600, 100}}, 2},
        {"silence between pieces is dropped",
         1000,
         {{0.0, 2.0}, {6.5, 8.0}},
         {{0, 300}, {475, 300}, {775, 225}},
         3},
        {"a tail under the minimum scan length is not transcribed", 603, {{0.0, 6.03}}, {{0, 300}, {300, 300}}, 2},
    };
    for (const Case& c : cases) {
        FakeScan scan{c.speech};
        EXPECT_EQ(pieces(c.n, p, scan), c.want) << c.what;
        EXPECT_EQ(scan.calls, c.calls) << c.what;
    }
    FakeScan failing{{{0.0, 7.0}}};
    failing.status = TRANSCRIBE_STATUS_ABORTED;
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    pieces(700, p, failing, &st);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(failing.calls, 1);
}

TEST(ParakeetLongform, CutsAlwaysAdvance) {
    // A zero minimum segment and a tiny pause at the start of a piece would cut nothing.
    Params p = params();
    p.min_segment_seconds = 0.0;
    p.min_pause_seconds = 1e-7;
    FakeScan scan{{{0.001, 7.0}}};
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    pieces(700, p, scan, &st);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    p.max_segment_seconds = 0.001; // rounds to a maximum piece of zero samples
    st = TRANSCRIBE_STATUS_OK;
    pieces(700, p, scan, &st);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
}

} // namespace
