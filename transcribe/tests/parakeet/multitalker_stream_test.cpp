// Multitalker decoding chunk by chunk (the default): each speaker's cache-aware stream gives
// what its whole-utterance pass gives on a model whose streaming equals its one-shot run, the
// speakers' segments of a planted diarizer, speakers that take part only in some chunks, the
// switches, and the diarization notices of the stream and batch slots.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/arch.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/stream.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "scoped_env.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::ParakeetSession;
using transcribe::testkit::ScopedEnv;
namespace tp = transcribe::parakeet;

// Causal convolutions, no feature normalisation or dither, a first chunk of 1 + 8R mel frames
// and a pre-encode history of 9 frames: streaming sees exactly what the one-shot run sees.
std::vector<std::string> streaming_args(int right, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--style", "chunked_limited", "--head", "rnnt",
                                  "--att", "70", std::to_string(right), "--seed", "51",
                                  "--set", "stt.parakeet.encoder.conv_context_left=i32:8",
                                  "--set", "stt.parakeet.encoder.conv_context_right=i32:0",
                                  "--set", "stt.parakeet.encoder.streaming.sampling_frames_first=i32:1",
                                  "--set", "stt.parakeet.encoder.streaming.pre_encode_cache_size=i32:9",
                                  "--set", "stt.parakeet.encoder.streaming.drop_extra_pre_encoded=i32:2",
                                  "--set", "stt.frontend.normalize=str:none",
                                  "--set", "stt.frontend.dither=f32:0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

transcribe_run_params diarized(int timestamps = TRANSCRIBE_TIMESTAMPS_AUTO) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.diarize = 2;
    rp.timestamps = timestamps;
    return rp;
}

transcribe_status run(Loaded& l, const std::vector<float>& audio, const transcribe_run_params& rp) {
    return transcribe_run(l.session, audio.data(), int(audio.size()), &rp);
}

ParakeetSession& session_of(const Loaded& l) { return *static_cast<ParakeetSession*>(l.session); }
tp::ParakeetModel& model_of(const Loaded& l) { return *static_cast<tp::ParakeetModel*>(l.model); }

using ResultSet = transcribe_session::ResultSet;

void expect_same_result(const ResultSet& got, const ResultSet& want) {
    EXPECT_EQ(got.text, want.text);
    ASSERT_EQ(got.tokens.size(), want.tokens.size());
    for (size_t i = 0; i < got.tokens.size(); ++i) {
        EXPECT_EQ(got.tokens[i].id, want.tokens[i].id) << i;
        EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms) << i;
        EXPECT_EQ(got.tokens[i].t1_ms, want.tokens[i].t1_ms) << i;
        EXPECT_NEAR(got.tokens[i].confidence, want.tokens[i].confidence, 1e-4) << i;
    }
    ASSERT_EQ(got.segments.size(), want.segments.size());
    for (size_t i = 0; i < got.segments.size(); ++i) {
        EXPECT_EQ(got.segments[i].speaker, want.segments[i].speaker) << i;
        EXPECT_EQ(got.segments[i].t0_ms, want.segments[i].t0_ms) << i;
        EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms) << i;
    }
    EXPECT_EQ(got.words.size(), want.words.size());
}

// Two speakers (0 and 2) talking throughout; one speaker whose probability is exactly 1, so
// its speaker and background inputs are the same whichever way the frames are aligned.
const std::vector<std::string> k_two = {"--diarizer", "--spk-kernel", "--plant-diarizer=9,-9,9,-9"};
const std::vector<std::string> k_one = {"--diarizer", "--spk-kernel", "--plant-diarizer=30,-30,-30,-30"};

class MultitalkerStreaming : public testing::Test {
protected:
    static void SetUpTestSuite() {
        paths_ = make_models("mt_stream",
                             {streaming_args(1, k_one), streaming_args(6, k_one), streaming_args(1, k_two),
                              streaming_args(1)});
    }
    static std::string path(size_t i) { return i < paths_.size() ? paths_[i] : std::string(); }
    static std::vector<std::string> paths_;
};
std::vector<std::string> MultitalkerStreaming::paths_;

TEST_F(MultitalkerStreaming, StreamingPassesEqualTheWholeUtterancePasses) {
    ASSERT_EQ(paths_.size(), 4u);
    // Flash attention rounds the one-shot scores through F16; the chunks never use it.
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    const std::vector<float> audio = noise(32500, 52, 0.4f);
    for (size_t i : {0, 1}) {
        SCOPED_TRACE(path(i));
        Loaded l;
        ASSERT_EQ(load(path(i), l, 1, 1), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(run(l, audio, diarized()), TRANSCRIBE_STATUS_OK);
        const ResultSet streamed = l.session->capture_result(TRANSCRIBE_STATUS_OK);
        ResultSet offline;
        {
            ScopedEnv env("TRANSCRIBE_MULTITALKER_OFFLINE", "1");
            ASSERT_EQ(run(l, audio, diarized()), TRANSCRIBE_STATUS_OK);
            offline = l.session->capture_result(TRANSCRIBE_STATUS_OK);
        }
        ASSERT_FALSE(offline.tokens.empty());
        expect_same_result(streamed, offline);
        ASSERT_EQ(streamed.segments.size(), 1u);
        EXPECT_EQ(streamed.segments[0].speaker, 1);
        ASSERT_EQ(streamed.speaker_segments.size(), 1u);
        EXPECT_EQ(streamed.speaker_segments[0].speaker, 1);
    }
}

TEST_F(MultitalkerStreaming, TwoSpeakersTheirInputsAndTheSessionsOwnStream) {
    ASSERT_EQ(paths_.size(), 4u);
    Loaded l;
    ASSERT_EQ(load(path(2), l, 1, 1), TRANSCRIBE_STATUS_OK);
    ParakeetSession& s = session_of(l);
    const std::vector<float> audio = noise(32500, 53, 0.4f);
    // A stream of the session's own is under way; the passes borrow its state and give it back.
    ASSERT_EQ(tp::arch.stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(tp::arch.stream_feed(l.session, audio.data(), 8000, nullptr), TRANSCRIBE_STATUS_OK);
    const tp::StreamState& own = *s.stream;
    const ggml_context* own_caches = own.caches.ctx;
    const int own_chunks = own.caches.chunk_index;
    const int64_t own_frames = own.decoder.frames_decoded;
    ASSERT_GT(own_chunks, 0);

    // Both speakers talk everywhere with the same inputs: the same transcript twice, merged in
    // the diarizer's order.
    tp::MultitalkerSwitches sw;
    tp::ParakeetModel& m = model_of(l);
    const transcribe_run_params rp = diarized();
    ASSERT_EQ(tp::run_multitalker(&s, &m, audio.data(), int(audio.size()), &rp, sw), TRANSCRIBE_STATUS_OK);
    const ResultSet gated = s.capture_result(TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(gated.segments.size(), 2u);
    EXPECT_EQ(gated.segments[0].speaker, 1);
    EXPECT_EQ(gated.segments[1].speaker, 3);
    ASSERT_FALSE(gated.segments[0].text.empty());
    EXPECT_EQ(gated.segments[0].text, gated.segments[1].text);
    EXPECT_EQ(gated.text, gated.segments[0].text + " " + gated.segments[1].text);
    EXPECT_EQ(gated.speaker_segments.size(), 2u);
    EXPECT_EQ(own.caches.ctx, own_caches);
    EXPECT_EQ(own.caches.chunk_index, own_chunks);
    EXPECT_EQ(own.decoder.frames_decoded, own_frames);
    EXPECT_FALSE(own.chunk_graph.valid);
    // The session's stream carries on where it stood.
    ASSERT_EQ(tp::arch.stream_feed(l.session, audio.data() + 8000, 16000, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_GT(own.caches.chunk_index, own_chunks);

    // The reference's background: speaker 0 looks at column 1 only (silent), speaker 2 at
    // columns 0 and 1. Only speaker 0's inputs change.
    sw.ref_bg_compat = true;
    ASSERT_EQ(tp::run_multitalker(&s, &m, audio.data(), int(audio.size()), &rp, sw), TRANSCRIBE_STATUS_OK);
    const ResultSet compat = s.capture_result(TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(compat.segments.size(), 2u);
    const auto tokens_of = [](const ResultSet& r, size_t seg) {
        const auto& g = r.segments[seg];
        return std::vector<transcribe_session::TokenEntry>(r.tokens.begin() + g.first_token,
                                                           r.tokens.begin() + g.first_token + g.n_tokens);
    };
    const auto same = [](const std::vector<transcribe_session::TokenEntry>& a,
                         const std::vector<transcribe_session::TokenEntry>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].id != b[i].id || a[i].confidence != b[i].confidence) return false;
        return true;
    };
    const int spk3_gated = gated.segments[0].speaker == 3 ? 0 : 1, spk3_compat = compat.segments[0].speaker == 3 ? 0 : 1;
    EXPECT_TRUE(same(tokens_of(compat, size_t(spk3_compat)), tokens_of(gated, size_t(spk3_gated))));
    EXPECT_FALSE(same(tokens_of(compat, size_t(1 - spk3_compat)), tokens_of(gated, size_t(1 - spk3_gated))));

    // Masked: no speaker inputs, the same features for both speakers.
    sw = tp::MultitalkerSwitches{};
    sw.gated = false;
    ASSERT_EQ(tp::run_multitalker(&s, &m, audio.data(), int(audio.size()), &rp, sw), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0].text, s.segments[1].text);
    EXPECT_FALSE(s.segments[0].text.empty());
}

TEST_F(MultitalkerStreaming, SpeakersTakePartOnlyAroundTheirFrames) {
    ASSERT_EQ(paths_.size(), 4u);
    Loaded l;
    ASSERT_EQ(load(path(2), l, 1, 1), TRANSCRIBE_STATUS_OK);
    ParakeetSession& s = session_of(l);
    // 2 s: 13 chunks of 2 encoder frames. Speaker 0 talks in frames 0..11, speaker 1 in 8..24.
    const std::vector<float> audio = noise(32000, 54, 0.4f);
    tp::Diarization diar;
    diar.T = 25;
    diar.n_spk = 2;
    diar.active = {0, 1};
    diar.probs.assign(50, 0.1f);
    for (int t = 0; t < 12; ++t) diar.probs[size_t(t) * 2] = 0.9f;
    for (int t = 8; t < 25; ++t) diar.probs[size_t(t) * 2 + 1] = 0.9f;
    const transcribe_run_params rp = diarized(TRANSCRIBE_TIMESTAMPS_TOKEN);
    auto passes = [&](const tp::Diarization& d, bool gated) {
        std::vector<tp::SpeakerDecode> out;
        tp::StageTimes times;
        EXPECT_EQ(tp::run_streaming_passes(&s, &model_of(l), audio.data(), int(audio.size()), &rp, d, gated, false,
                                           out, times),
                  TRANSCRIBE_STATUS_OK);
        EXPECT_GT(times.encoder, 0);
        return out;
    };
    const std::vector<tp::SpeakerDecode> out = passes(diar, true);
    ASSERT_EQ(out.size(), 2u);
    // Speaker 0 takes part in chunks 0..6 (frames 0..13), speaker 1 from chunk 4 (frame 8) on:
    // their tokens lie on the recording's frames.
    ASSERT_FALSE(out[0].tokens.empty());
    ASSERT_FALSE(out[1].tokens.empty());
    EXPECT_EQ(out[0].speaker, 0);
    for (const auto& t : out[0].tokens) EXPECT_LT(t.t0_ms, 14 * 80);
    EXPECT_EQ(out[1].speaker, 1);
    int64_t first = INT64_MAX;
    for (const auto& t : out[1].tokens) first = std::min(first, t.t0_ms);
    EXPECT_GE(first, 8 * 80);
    EXPECT_LE(out[1].tokens.back().t1_ms, 26 * 80);
    EXPECT_EQ(out[1].segments.size(), 1u);

    // Masked, each speaker's stream depends on nothing but its own activity, although the two
    // take turns chunk by chunk on the same session.
    const std::vector<tp::SpeakerDecode> both = passes(diar, false);
    tp::Diarization alone = diar;
    alone.active = {1};
    const std::vector<tp::SpeakerDecode> one = passes(alone, false);
    ASSERT_EQ(both.size(), 2u);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(both[1].tokens.size(), one[0].tokens.size());
    for (size_t i = 0; i < one[0].tokens.size(); ++i) {
        EXPECT_EQ(both[1].tokens[i].id, one[0].tokens[i].id) << i;
        EXPECT_EQ(both[1].tokens[i].t0_ms, one[0].tokens[i].t0_ms) << i;
        EXPECT_EQ(both[1].tokens[i].confidence, one[0].tokens[i].confidence) << i;
    }
}

TEST(MultitalkerPieces, ChunkGridOfTheStreamingPasses) {
    transcribe::fastconformer::EncoderHParams e;
    e.subsampling_factor = 8;
    e.att_context_right = 1;
    e.streaming.sampling_frames_first = 1;
    e.streaming.pre_encode_cache_size = 9;
    struct Row {
        int first, pec, frames;
        size_t count;
        tp::MultitalkerChunk second, last;
    };
    const Row rows[] = {
        {1, 9, 201, 13, {9, 25, 0}, {185, 201, 176}},
        {1, 9, 204, 14, {9, 25, 0}, {201, 204, 192}},
        {1, 9, 5, 1, {0, 5, 0}, {0, 5, 0}},
        {0, 0, 40, 3, {8, 24, 8}, {24, 40, 24}},     // keys as read: first chunk 8R frames, no history
        {1, 20, 41, 3, {9, 25, -11}, {25, 41, 5}},   // history before the recording (zeros)
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.frames);
        e.streaming.sampling_frames_first = r.first;
        e.streaming.pre_encode_cache_size = r.pec;
        const auto grid = tp::multitalker_chunk_grid(e, r.frames);
        ASSERT_EQ(grid.size(), r.count);
        const auto& second = grid.size() > 1 ? grid[1] : grid[0];
        EXPECT_EQ(second.start, r.second.start);
        EXPECT_EQ(second.end, r.second.end);
        EXPECT_EQ(second.window, r.second.window);
        EXPECT_EQ(grid.back().start, r.last.start);
        EXPECT_EQ(grid.back().end, r.last.end);
        EXPECT_EQ(grid.back().window, r.last.window);
    }
}

TEST(MultitalkerPieces, MaskedChunkColumnsAndTheReferenceBackground) {
    // Chunk 1 of 2-frame chunks, 2 history columns, sub 2: columns 2..5 are frames 2, 2, 3, 3.
    tp::MultitalkerPass pass;
    pass.speaker_probs = {0.9f, 0.9f, 0.9f, 0.1f};
    std::vector<float> chunk = {5, 5, 5, 0, 5, 5, // one band
                                1, 0, 1, 1, 1, 1};
    tp::mask_chunk_features(pass, 2, 2, 1, 2, chunk, 2, 6);
    const float f = pass.silence_fill;
    EXPECT_EQ(chunk, (std::vector<float>{0, 0, 5, f, 0, 0, 0, f, 1, 1, 0, 0}));

    // Three frames of four speakers; the current speaker is 2 and three speakers take part.
    tp::Diarization diar;
    diar.T = 3;
    diar.n_spk = 4;
    diar.probs = {0.1f, 0.1f, 0.9f, 0.9f,  // only columns 2 and 3: nothing for speaker 2
                  0.1f, 0.9f, 0.9f, 0.1f,  // column 1
                  0.9f, 0.1f, 0.1f, 0.1f}; // column 0
    EXPECT_EQ(tp::compat_background(diar, 0, 3, 2, 3), (std::vector<float>{0, 1, 1}));
    EXPECT_EQ(tp::compat_background(diar, 1, 2, 2, 1), (std::vector<float>{0, 1}));
    EXPECT_EQ(tp::compat_background(diar, 2, 2, 0, 4), (std::vector<float>{0, 0})); // past T: zeros
}

TEST(MultitalkerPieces, EnvironmentSwitches) {
    struct Row {
        const char *mode, *offline;
        bool gated, off;
    };
    const Row rows[] = {
        {nullptr, nullptr, true, false},
        {"masked", nullptr, false, false},
        {"Masked", "1", true, true}, // the mode is compared exactly
        {"gated", "0", true, true},  // any value switches the offline passes on
    };
    for (const Row& r : rows) {
        ScopedEnv mode("TRANSCRIBE_MULTITALKER_MODE", r.mode);
        ScopedEnv offline("TRANSCRIBE_MULTITALKER_OFFLINE", r.offline);
        const tp::MultitalkerSwitches sw = tp::read_multitalker_switches();
        EXPECT_EQ(sw.gated, r.gated) << (r.mode ? r.mode : "unset");
        EXPECT_EQ(sw.offline, r.off) << (r.offline ? r.offline : "unset");
    }
    // The compatibility switch is fixed by its first reading.
    const bool compat = tp::read_multitalker_switches().ref_bg_compat;
    ScopedEnv flip("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT", compat ? nullptr : "1");
    EXPECT_EQ(tp::read_multitalker_switches().ref_bg_compat, compat);
}

TEST_F(MultitalkerStreaming, StreamAndBatchDecodeSingleSpeakerWithANotice) {
    ASSERT_EQ(paths_.size(), 4u);
    Loaded with, without;
    ASSERT_EQ(load(path(2), with, 1, 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(load(path(3), without, 1, 1), TRANSCRIBE_STATUS_OK);
    const char* stream_notice = "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                                "single-speaker (use transcribe_run for multitalker)";
    const char* batch_notice = "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are "
                               "decoded single-speaker (use transcribe_run for multitalker)";
    const std::vector<float> a = noise(12000, 55, 0.4f), b = noise(9000, 56, 0.4f);
    const float* ptrs[2] = {a.data(), b.data()};
    const int counts[2] = {12000, 9000};
    struct Row {
        Loaded* l;
        int diarize;
        bool notice;
    };
    const Row rows[] = {{&with, 2, true}, {&with, 0, false}, {&without, 2, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "diarizer " << (r.l == &with) << " diarize " << r.diarize);
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.diarize = r.diarize;
        {
            transcribe::testkit::LogCapture log;
            ASSERT_EQ(tp::arch.stream_begin(r.l->session, &rp, nullptr), TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(log.count(stream_notice), r.notice ? 1 : 0) << log.all();
            // A batch waits for the stream's end.
            ASSERT_EQ(tp::arch.stream_reset(r.l->session), TRANSCRIBE_STATUS_OK);
        }
        transcribe::testkit::LogCapture log;
        r.l->session->result_sets.clear();
        ASSERT_EQ(tp::arch.run_batch(r.l->session, ptrs, counts, 2, &rp), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(log.count(batch_notice), r.notice ? 1 : 0) << log.all();
        // Single-speaker results: no speaker labels or turns.
        ASSERT_EQ(r.l->session->result_sets.size(), 2u);
        for (const auto& set : r.l->session->result_sets) {
            EXPECT_TRUE(set.speaker_segments.empty());
            for (const auto& g : set.segments) EXPECT_EQ(g.speaker, 0);
        }
    }
    // The stream itself decodes as without diarization.
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    std::string texts[2];
    for (int d : {0, 2}) {
        rp.diarize = d;
        ASSERT_EQ(tp::arch.stream_begin(with.session, &rp, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(tp::arch.stream_feed(with.session, a.data(), 12000, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(tp::arch.stream_finalize(with.session, nullptr), TRANSCRIBE_STATUS_OK);
        texts[d / 2] = session_of(with).text;
    }
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
}

} // namespace
