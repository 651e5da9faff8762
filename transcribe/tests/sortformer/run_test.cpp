// Diarization runs through the family's operations: the result record, presets, aborts,
// refused stream geometries, mel chunking and speaker segments from a planted head.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/speaker_segments.h"
#include "scoped_env.h"
#include "sortformer_fixture.h"

namespace {

using namespace sortformer_test;
using transcribe::DiarizeProbs;
using transcribe::testkit::ScopedEnv;
namespace sf = transcribe::sortformer;

// Built once through the function-local static and shared by every test below; each test then
// loads its own copy of it.
const std::string& tiny() {
    static const std::string path = make_model("run", {"--seed", "3"});
    return path;
}

TEST(SortformerRun, ResultHoldsOneRowPerEncoderFrame) {
    Loaded l(tiny());
    ASSERT_NE(l.m, nullptr);
    struct Case {
        size_t samples;
        int32_t preset;
        int frames;
    };
    // F = ceil(samples / 160) mel frames, ceil(F / 8) rows.
    const Case cases[] = {{48000, -1, 38}, {48000, 3, 38}, {16160, 1, 13}, {1000, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        DiarizeProbs out;
        ASSERT_EQ(l.run(noise(c.samples, 7), out, c.preset), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(out.n_frames, c.frames);
        EXPECT_EQ(out.n_speakers, 4);
        EXPECT_DOUBLE_EQ(out.ms_per_frame, 80.0);
        ASSERT_EQ(out.probs.size(), size_t(c.frames) * 4);
        // Every probability must lie strictly inside (0, 1), never exactly 0 or 1.
        for (float p : out.probs) EXPECT_TRUE(p > 0.0f && p < 1.0f) << p;
    }
    // Six-frame chunks and a 12-frame cache: 38 frames compress the cache several times.
    DiarizeProbs out;
    ASSERT_EQ(l.run(noise(48000, 7), out), TRANSCRIBE_STATUS_OK);
    EXPECT_GT(l.session().stream.state.compress_count, 2);
    EXPECT_EQ(l.session().stream.state.spkcache_frames, 12);
    DiarizeProbs again;
    ASSERT_EQ(l.run(noise(48000, 7), again), TRANSCRIBE_STATUS_OK);
    // The same audio run twice must give identical probabilities, so no stream state may carry
    // over from the previous run.
    EXPECT_EQ(again.probs, out.probs) << "runs are independent";
}

TEST(SortformerRun, LongRecordingRunsInBoundedChunks) {
    Loaded l(tiny());
    ASSERT_NE(l.m, nullptr);
    DiarizeProbs out;
    ASSERT_EQ(l.run(noise(size_t(16000) * 120, 9), out), TRANSCRIBE_STATUS_OK);
    // 120 s is 12000 mel frames, and 12000 / 8 = 1500 rows.
    EXPECT_EQ(out.n_frames, 1500);
    // The cache stays at its length and the FIFO within its own: every chunk's graph is small.
    EXPECT_EQ(l.session().stream.state.spkcache_frames, 12);
    EXPECT_LE(l.session().stream.state.fifo_frames, 6);
}

// Counts the callback's calls and aborts on call number `at`.
struct AbortAt {
    int calls = 0;
    int at = 0;
};
// With at = 1 the very first call aborts, which is the check made before the run.
bool abort_at(void* user) {
    auto* a = static_cast<AbortAt*>(user);
    return ++a->calls >= a->at;
}

TEST(SortformerRun, AbortStopsBeforeAChunk) {
    Loaded l(tiny());
    ASSERT_NE(l.m, nullptr);
    for (int at : {1, 4}) {
        AbortAt a{0, at};
        l.s->abort_callback = &abort_at;
        l.s->abort_user_data = &a;
        // The previous iteration left the flag set, so it is cleared before each run.
        l.s->aborted = false;
        DiarizeProbs out;
        // A sentinel that shows whether the failed run wrote to the result.
        out.n_frames = -5;
        EXPECT_EQ(l.run(noise(48000, 2), out), TRANSCRIBE_STATUS_ABORTED);
        EXPECT_TRUE(l.s->aborted);
        EXPECT_EQ(out.n_frames, -5) << "a failed run leaves the result alone";
        // Before the run, then before chunks 0, 1 and 2: two six-frame chunks were emitted.
        if (at == 4) EXPECT_EQ(l.session().stream.state.out_frames, 12);
    }
}

TEST(SortformerRun, StreamGeometriesRunOrAreRefused) {
    Loaded l(tiny());
    ASSERT_NE(l.m, nullptr);
    const std::string P = "TRANSCRIBE_SORTFORMER_STREAM_";
    struct Case {
        std::vector<std::pair<std::string, const char*>> env;
        transcribe_status status;
        // Expected FIFO and cache sizes after the run.
        int fifo_after = -1, cache_after = -1; // checked when not negative
    };
    const Case cases[] = {
        {{{P + "SPKCACHE_LEN", "-4"}}, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {{{P + "CHUNK_LEN", "0"}}, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {{{P + "LC", "-1"}}, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {{{P + "RC", "-1"}}, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        // An empty FIFO hands every emitted frame to the cache at once.
        {{{P + "FIFO_LEN", "0"}}, TRANSCRIBE_STATUS_OK, 0, 12},
        {{{P + "FIFO_LEN", "0"}, {P + "CHUNK_LEN", "6"}, {P + "SPKCACHE_LEN", "6"}, {P + "UPDATE_PERIOD", "6"}},
         TRANSCRIBE_STATUS_OK, 0, 6},
        {{{P + "SPKCACHE_LEN", "0"}}, TRANSCRIBE_STATUS_OK, -1, 0},
        {{{P + "UPDATE_PERIOD", "-1"}}, TRANSCRIBE_STATUS_OK},
    };
    for (const Case& c : cases) {
        // The variables live until the end of the loop body, so each case's settings apply only to
        // its own run.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        std::string trace;
        for (const auto& [var, value] : c.env) {
            env.push_back(std::make_unique<ScopedEnv>(var.c_str(), value));
            trace += var + "=" + value + " ";
        }
        SCOPED_TRACE(trace);
        DiarizeProbs out;
        ASSERT_EQ(l.run(noise(48000, 1), out), c.status);
        if (c.status != TRANSCRIBE_STATUS_OK) {
            // A refused geometry reports zero frames.
            EXPECT_EQ(out.n_frames, 0);
            continue;
        }
        EXPECT_EQ(out.n_frames, 38);
        const auto& st = l.session().stream.state;
        EXPECT_EQ(st.out_frames, 38);
        if (c.fifo_after >= 0) EXPECT_EQ(st.fifo_frames, c.fifo_after);
        if (c.cache_after >= 0) EXPECT_EQ(st.spkcache_frames, c.cache_after);
        // Every accepted geometry compresses at least once, including a cache length of 0 and an
        // update period of -1.
        EXPECT_GT(st.compress_count, 0);
    }
    // Contexts wider than the chunk: every frame is still emitted exactly once.
    ScopedEnv lc("TRANSCRIBE_SORTFORMER_STREAM_LC", "9");
    ScopedEnv rc("TRANSCRIBE_SORTFORMER_STREAM_RC", "9");
    DiarizeProbs out;
    ASSERT_EQ(l.run(noise(32000, 1), out), TRANSCRIBE_STATUS_OK);
    // 32000 samples give 200 mel frames, and 200 / 8 = 25 rows.
    EXPECT_EQ(out.n_frames, 25);
    EXPECT_EQ(l.session().stream.state.out_frames, 25);
}

TEST(SortformerRun, MelChunkingDropsFramesAndChecksItsArguments) {
    Loaded l(tiny());
    ASSERT_NE(l.m, nullptr);
    DiarizeProbs first;
    // Besides building the scheduler, this run leaves 16000 / 160 = 100 mel frames in s.mel for
    // the direct calls below.
    ASSERT_EQ(l.run(noise(16000, 4), first), TRANSCRIBE_STATUS_OK); // makes the scheduler
    const sf::SortformerModel& m = l.model();
    sf::SortformerSession& s = l.session();
    // Calls the streaming core directly with the session's stream, its scheduler and one thread,
    // bypassing the diarize operation.
    auto core = [&](const sf::SortformerStreamParams& p, const float* mel, int F) {
        return sf::run_diar_streaming_core(s.stream, m.hparams, m.enc_hparams, m.enc_weights, m.weights, "CPU", s.sched,
                                           1, p, mel, m.hparams.num_mels, F, &s);
    };
    sf::SortformerStreamParams p = sf::resolve_stream_params(m.hparams, 0);
    const std::vector<float> mel = s.mel;
    const int F = int(mel.size()) / m.hparams.num_mels; // 100 frames
    // Zero frames is accepted and emits nothing.
    EXPECT_EQ(core(p, mel.data(), 0), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream.state.out_frames, 0);
    // A null mel buffer with frames to read is refused.
    EXPECT_EQ(core(p, nullptr, F), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    p.mel_first_chunk = 40;
    // The resolved parameters still carry nonzero left and right contexts, which mel chunking
    // refuses.
    EXPECT_EQ(core(p, mel.data(), F), TRANSCRIBE_STATUS_INVALID_ARGUMENT) << "mel chunking takes no contexts";
    p.left_context = p.right_context = 0;
    p.mel_left_context = 16;
    p.drop_front_frames = 2;
    ASSERT_EQ(core(p, mel.data(), F), TRANSCRIBE_STATUS_OK);
    // First chunk 40 mel frames -> 5 rows; then [24, 88) -> 8 - 2 and [72, 100) -> 4 - 2.
    EXPECT_EQ(s.stream.state.out_frames, 5 + 6 + 2);
    // Dropping 8 rows removes all 8 rows of the middle chunk and the 4 of the last, so only the
    // first chunk's 5 rows remain.
    p.drop_front_frames = 8;
    ASSERT_EQ(core(p, mel.data(), F), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream.state.out_frames, 5) << "later chunks drop everything they have";
    // A negative left context reads nothing before the chunk: [40, 88) -> 6, [88, 100) -> 2.
    p.mel_left_context = -30;
    p.drop_front_frames = 0;
    ASSERT_EQ(core(p, mel.data(), F), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.stream.state.out_frames, 5 + 6 + 2);
}

TEST(SortformerRun, PlantedHeadGivesSpeakerSegments) {
    // The planted head values make the same speakers active on every frame of the recording.
    const std::string path = make_model("planted", {"--plant-head", "9,-9,9,-9"});
    Loaded l(path);
    ASSERT_NE(l.m, nullptr);
    DiarizeProbs out;
    ASSERT_EQ(l.run(noise(24000, 5), out), TRANSCRIBE_STATUS_OK);
    // 24000 / 160 = 150 mel frames, and ceil(150 / 8) = 19 rows.
    ASSERT_EQ(out.n_frames, 19);
    std::vector<transcribe::SpeakerSegmentEntry> segments;
    transcribe::probs_to_segments(out.probs.data(), out.n_frames, out.n_speakers, out.ms_per_frame, segments);
    ASSERT_EQ(segments.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Only the two speakers the planted head turns on produce segments.
        EXPECT_EQ(segments[i].speaker, int(2 * i + 1));
        EXPECT_EQ(segments[i].t0_ms, 0);
        // Each segment covers the whole recording: 19 rows × 80 ms = 1520 ms.
        EXPECT_EQ(segments[i].t1_ms, 19 * 80);
        // These segments carry NaN as their confidence.
        EXPECT_TRUE(std::isnan(segments[i].confidence));
    }
}

} // namespace
