// Single-utterance runs: speculative verification gives exactly greedy stepping's tokens,
// the draft setting, the result fields, the position cap and the abort callback.
#include <gtest/gtest.h>

#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run.h"
#include "fixture.h"
#include "log_capture.h"

namespace {

using namespace vrt_test;
using transcribe::voxtral_realtime::Session;

const std::string& model_path() {
    static const std::string path = make_model("run", {});
    return path;
}

transcribe_run_params drafts(int n) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.speculative_tokens = n;
    return p;
}

TEST(VoxtralRealtimeRun, DraftCountFollowsTheParameter) {
    using transcribe::voxtral_realtime::draft_count;
    transcribe_run_params p = drafts(-1);
    EXPECT_EQ(draft_count(nullptr), 1);
    EXPECT_EQ(draft_count(&p), 1);
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {7, 7}, {8, 8}, {100, 8}};
    for (auto [in, out] : cases) {
        p = drafts(in);
        EXPECT_EQ(draft_count(&p), out) << in;
    }
    p = drafts(5);
    p.struct_size = 64; // too short to hold the field
    EXPECT_EQ(draft_count(&p), 1);
}

TEST(VoxtralRealtimeRun, SpeculationKeepsGreedyTokens) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<Session*>(l.session);
    for (uint64_t seed : {3u, 4u}) {
        const std::vector<float> audio = noise(16000 * 2, seed);
        transcribe_run_params plain = drafts(0);
        ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), &plain), TRANSCRIBE_STATUS_OK);
        const std::vector<int32_t> greedy = s.last_tokens;
        const std::string text = transcribe_full_text(l.session);
        ASSERT_GE(greedy.size(), 2u);
        for (int c : {-1, 1, 3, 8, 100}) {
            transcribe_run_params p = drafts(c);
            ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(s.last_tokens, greedy) << "drafts " << c << " seed " << seed;
            EXPECT_EQ(transcribe_full_text(l.session), text);
        }
    }
}

TEST(VoxtralRealtimeRun, ResultHoldsOneSegmentOverTheClip) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(12345, 9);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.session->segments.size(), 1u);
    const auto& seg = l.session->segments[0];
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 12345 * 1000 / 16000);
    EXPECT_EQ(seg.text, l.session->text);
    EXPECT_TRUE(l.session->has_result);
    // A single sample still fills the 63-token prompt.
    const float one = 0.1f;
    EXPECT_EQ(transcribe_run(l.session, &one, 1, nullptr), TRANSCRIBE_STATUS_OK);
}

// Every padded token of the audio takes a decoder position; audio beyond what the positions hold
// (the stated maximum) is refused before the front end and the encoder, whose cost grows with the
// square of the audio.
TEST(VoxtralRealtimeRun, PositionCapRefusesBeforeEncoding) {
    ModelRecipe recipe;
    recipe.sets = {"stt.voxtral_realtime.decoder.max_position_embeddings=100"};
    const std::string path = make_model("cap", recipe);
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    // 100 positions less the first and 73 of padding, 40 ms a token.
    ASSERT_EQ(l.model->caps.max_audio_ms, 26 * 40);
    const std::vector<float> audio = noise(16000 * 600, 5);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    // 600 s are 15000 tokens, with 73 of padding.
    EXPECT_TRUE(log.contains("voxtral_realtime run: clip needs 15074 positions > model max 100")) << log.all();
    EXPECT_EQ(l.session->t_frontend_us, 0);
    EXPECT_TRUE(l.session->segments.empty());
    // The stated maximum runs; one token more does not, alone or in a batch.
    const int at_limit = int(l.model->caps.max_audio_ms * 16), over = at_limit + 640;
    EXPECT_EQ(transcribe_run(l.session, audio.data(), at_limit, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_run(l.session, audio.data(), over, nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    const float* samples[] = {audio.data(), audio.data()};
    const int counts[] = {at_limit, over};
    l.session->result_sets.clear();
    ASSERT_EQ(l.model->arch->run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.session->result_sets.size(), 2u);
    EXPECT_EQ(l.session->result_sets[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.session->result_sets[1].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
}

TEST(VoxtralRealtimeRun, AbortStopsAfterTheFirstPass) {
    ASSERT_FALSE(model_path().empty());
    Loaded l;
    ASSERT_EQ(load(model_path(), l), TRANSCRIBE_STATUS_OK);
    static int calls = 0;
    calls = 0;
    // Asked at the start, after the prefill and before every pass: true on the third call.
    l.session->abort_callback = [](void*) { return ++calls >= 3; };
    const std::vector<float> audio = noise(16000 * 2, 5);
    transcribe_run_params p = drafts(0);
    EXPECT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(l.session->aborted);
    EXPECT_TRUE(l.session->segments.empty());
}

} // namespace
