// The streaming memory of the diarizer: geometry presets and overrides, FIFO pops, and the
// speaker cache (updates, compression, top-k boosts) against an independent Python version.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "arch/sortformer/speaker_cache.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace transcribe::sortformer;
using transcribe::testkit::ScopedEnv;

// Preset 0 is checked field by field. validate_stream_params returns 0 for an accepted geometry
// and 1 for a rejected one, as the cases below show. An empty FIFO counts as valid.
TEST(SortformerStream, PresetsAndOverrides) {
    const SortformerStreamParams zero = resolve_stream_params(StreamDefaults{}, 0);
    EXPECT_EQ(zero.chunk_len, 188);
    EXPECT_EQ(zero.spkcache_len, 188);
    EXPECT_EQ(zero.spkcache_update_period, 188);
    EXPECT_EQ(zero.fifo_len, 0);
    EXPECT_EQ(zero.left_context, 1);
    EXPECT_EQ(validate_stream_params(zero, 4), 0); // an empty FIFO runs
    {
        // Each ScopedEnv sits in its own block, so the variable is restored before the next case
        // runs. The environment preset applies even though preset 1 is requested in the call.
        ScopedEnv preset("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small");
        EXPECT_EQ(resolve_stream_params(StreamDefaults{}, 1).spkcache_len, 24);
    }
    {
        ScopedEnv preset("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "Small");
        const SortformerStreamParams p = resolve_stream_params(StreamDefaults{}, 1);
        EXPECT_EQ(p.chunk_len, 340);
        EXPECT_EQ(p.right_context, 40);
        EXPECT_EQ(validate_stream_params(p, 4), 0);
    }
    struct Lc {
        const char* value;
        int32_t want;
    };
    // Left-context override parsing: a leading number is taken ("2x" gives 2, and " -3" gives -3
    // after its leading space). A value with no leading number ("x2" or empty) leaves the default
    // of 1. A negative result is then rejected by validation.
    for (const Lc& c : {Lc{"2x", 2}, Lc{"x2", 1}, Lc{"", 1}, Lc{" -3", -3}}) {
        ScopedEnv lc("TRANSCRIBE_SORTFORMER_STREAM_LC", c.value);
        const SortformerStreamParams p = resolve_stream_params(StreamDefaults{}, 0);
        EXPECT_EQ(p.left_context, c.want) << c.value;
        if (c.want < 0) EXPECT_EQ(validate_stream_params(p, 4), 1);
    }
    EXPECT_EQ(validate_stream_params(resolve_stream_params({10, 20, 5, 5}, 0), 0), 1);
}

// 194 frames go into a 188-frame FIFO, overflowing it by 6. The cache takes a whole update period
// of 144 frames rather than only the overflow, which leaves 194 − 144 = 50 frames in the FIFO.
TEST(SortformerStream, FifoPopsAndNegativeEmittedCounts) {
    SortformerStreamParams p;
    p.fifo_len = 188;
    p.spkcache_update_period = 144;
    p.spkcache_len = 1000;
    const int S = 2, D = 3;
    SortformerStreamState st;
    st.reset(D);
    // Each frame holds D embedding floats and S prediction floats. The predictions cover only the
    // 194 new frames because the cache and FIFO start empty.
    std::vector<float> emb(194 * D, 0.5f), preds(194 * S, 0.9f);
    streaming_update_sync(st, p, S, D, emb.data(), 194, preds.data(), 194, 0, 0);
    EXPECT_EQ(st.spkcache_frames, 144); // the update period, not the 6 frames of overflow
    EXPECT_EQ(st.fifo_frames, 50);
    EXPECT_EQ(st.out_frames, 194);
    // Context wider than the chunk: nothing emitted, nothing read past the predictions.
    const std::vector<float> small(4 * D, 0.1f), small_preds((144 + 50 + 4) * S, 0.1f);
    // The second chunk has 4 frames with left and right context of 3 each, leaving 4 − 3 − 3 = −2
    // frames to emit. out_frames and the FIFO must stay put. The predictions span exactly cache +
    // FIFO + chunk = 144 + 50 + 4 = 198 frames.
    streaming_update_sync(st, p, S, D, small.data(), 4, small_preds.data(), 144 + 50 + 4, 3, 3);
    EXPECT_EQ(st.out_frames, 194);
    EXPECT_EQ(st.fifo_frames, 50);
}

// Random chunks through the update; the Python version replays the same inputs.
TEST(SortformerStream, SpeakerCacheMatchesIndependentVersion) {
    namespace fs = std::filesystem;
    // Each case writes its inputs and final state into the work directory and lists its file stem
    // in cases.txt. The Python script reads that manifest, replays the inputs and compares the
    // result with the recorded state.
    fs::create_directories(SORTFORMER_WORK_DIR);
    const std::string dir = SORTFORMER_WORK_DIR;
    struct Case {
        int S, D, chunks;
        SortformerStreamParams p;
    };
    std::vector<Case> cases;
    {
        SortformerStreamParams p;
        p.chunk_len = 12;
        p.fifo_len = 10;
        p.spkcache_len = 24;
        p.spkcache_update_period = 8;
        cases.push_back({4, 5, 14, p});
        // 4 speakers × 3 silence slots = 12, which is one more than the 11 cache slots.
        p.spkcache_len = 11; // fewer slots than speakers x silence slots
        p.silence_slots_per_speaker = 3;
        cases.push_back({4, 3, 10, p});
        p.spkcache_len = 16;
        p.fifo_len = 4;
        p.spkcache_update_period = 3;
        cases.push_back({2, 4, 12, p});
        // No FIFO: chunk, cache and update period alike, every emitted frame goes to the cache.
        p.chunk_len = p.spkcache_len = p.spkcache_update_period = 12;
        p.fifo_len = 0;
        cases.push_back({3, 4, 10, p});
        // No cache either: every compression empties it.
        p.spkcache_len = 0;
        p.spkcache_update_period = -1;
        cases.push_back({2, 3, 6, p});
    }
    std::ofstream manifest(dir + "/cases.txt");
    // The fixed seed makes every run generate the same chunks, so a failing case reproduces.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (size_t ci = 0; ci < cases.size(); ++ci) {
        const Case& c = cases[ci];
        const SortformerStreamParams& p = c.p;
        SortformerStreamState st;
        st.reset(c.D);
        std::ofstream in(dir + "/case" + std::to_string(ci) + ".in.txt");
        in << c.S << " " << c.D << " " << c.chunks << " " << p.fifo_len << " " << p.spkcache_len << " "
           << p.spkcache_update_period << " " << p.silence_slots_per_speaker << "\n";
        in.precision(9);
        for (int k = 0; k < c.chunks; ++k) {
            // T ranges from 3 to 12 frames. The first chunk has no left context. Later chunks get
            // a left context of 0 or 1, and every chunk gets a right context of 0 or 1.
            const int T = 3 + static_cast<int>(rng() % 10);
            const int lc = k == 0 ? 0 : static_cast<int>(rng() % 2), rc = static_cast<int>(rng() % 2);
            // The prediction rows span the current cache, the FIFO and the new chunk. They are
            // counted from the state before this chunk's update.
            const int total = st.spkcache_frames + st.fifo_frames + T;
            std::vector<float> emb(static_cast<size_t>(T) * c.D), preds(static_cast<size_t>(total) * c.S);
            for (float& v : emb) v = u(rng) * 2.0f - 1.0f;
            // Mostly confident speakers, some silence, some exact ties.
            for (float& v : preds) {
                const float r = u(rng);
                // A draw below 0.3 becomes 0.02, a draw from 0.3 to 0.4 becomes exactly 0.75 so
                // that many frames tie, and the rest keep the drawn value.
                v = r < 0.3f ? 0.02f : (r < 0.4f ? 0.75f : r);
            }
            in << T << " " << total << " " << lc << " " << rc << "\n";
            for (float v : emb) in << v << " ";
            in << "\n";
            for (float v : preds) in << v << " ";
            in << "\n";
            streaming_update_sync(st, p, c.S, c.D, emb.data(), T, preds.data(), total, lc, rc);
        }
        std::ofstream out(dir + "/case" + std::to_string(ci) + ".out.txt");
        // Nine significant digits are enough to write a float and read back the same value, so
        // both sides compare identical numbers.
        out.precision(9);
        auto row = [&](const char* name, const std::vector<float>& v) {
            out << name << " " << v.size();
            for (float x : v) out << " " << x;
            out << "\n";
        };
        out << "counts " << st.spkcache_frames << " " << st.fifo_frames << " " << st.out_frames << " "
            << st.compress_count << " " << st.silence_count << "\n";
        row("spkcache", st.spkcache);
        row("spkcache_preds", st.spkcache_preds);
        row("fifo", st.fifo);
        row("fifo_preds", st.fifo_preds);
        row("silence_mean", st.silence_mean);
        row("out_preds", st.out_preds);
        // Every case must compress at least once, or the comparison would never exercise
        // compression.
        EXPECT_GT(st.compress_count, 0) << ci;
        manifest << dir << "/case" << ci << "\n";
    }
    manifest.close();
    // The script's exit code 0 means every case matched.
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(SORTFORMER_TEST_DIR) + "/speaker_cache_reference.py",
                                                 {dir + "/cases.txt"}),
              0);
}

} // namespace
