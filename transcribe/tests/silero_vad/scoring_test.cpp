// Streaming scoring: windows and carried state, blocks and batches, reset, abort, and the
// exponential the recurrence uses.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/silero_vad/cephes_exp.h"
#include "arch/silero_vad/session.h"
#include "silero_fixture.h"

namespace {

using silero_test::Geometry;
namespace sv = transcribe::silero_vad;

// The suite shares one model (random weights, seed 11); sessions from new_session belong to the
// test object and are freed when the test ends.
class SileroScoring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model_ = silero_test::load(silero_test::write_gguf("scoring", Geometry{}, silero_test::random_weights(Geometry{}, 11)));
    }
    static void TearDownTestSuite() { transcribe_model_free(model_); }

    // Makes a single-threaded session and returns it as the internal Session so tests can read its
    // graph, batch, context and abort fields; a failed init is recorded as a test failure and the
    // null is still stored and returned.
    sv::Session* new_session() {
        transcribe_vad_session_params p;
        transcribe_vad_session_params_init(&p);
        p.n_threads = 1;
        transcribe_vad_session* s = nullptr;
        EXPECT_EQ(transcribe_vad_session_init(model_, &p, &s), TRANSCRIBE_STATUS_OK);
        sessions_.emplace_back(s, &transcribe_vad_session_free);
        return static_cast<sv::Session*>(s);
    }

    static transcribe_model* model_;
    std::vector<std::unique_ptr<transcribe_vad_session, void (*)(transcribe_vad_session*)>> sessions_;
};
transcribe_model* SileroScoring::model_ = nullptr;

TEST_F(SileroScoring, OneCallOfTenFramesEqualsTenCallsOfOne) {
    ASSERT_NE(model_, nullptr);
    const std::vector<float> audio = silero_test::test_audio(10, 5);
    const std::vector<float> whole = silero_test::score(model_, audio, {10 * 512});
    const std::vector<float> single = silero_test::score(model_, audio, {512});
    ASSERT_EQ(whole.size(), 10u);
    EXPECT_EQ(single, whole);
}

TEST_F(SileroScoring, LongCallsRunInBlocksAndMatchPiecewiseFeeds) {
    const std::vector<float> audio = silero_test::test_audio(600, 9);
    sv::Session* s = new_session();
    std::vector<float> whole(600);
    // 600 frames exceed one block, so the call runs several; graph_batch keeps the size of the
    // last one.
    ASSERT_EQ(sv::vad_score(s, audio.data(), 600, whole.data()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->graph_batch, 88); // blocks of 256, 256 and 88
    // Pieces that never line up with frames or blocks.
    const std::vector<float> pieces = silero_test::score(model_, audio, {1000, 37, 300 * 512 + 11, 5000});
    ASSERT_EQ(pieces.size(), 600u);
    for (size_t i = 0; i < 600; ++i) ASSERT_NEAR(pieces[i], whole[i], 2e-6f) << "frame " << i;
}

TEST_F(SileroScoring, ThreadCountDoesNotChangeTheResult) {
    const std::vector<float> audio = silero_test::test_audio(40, 12); // one batch of 40: threaded
    EXPECT_EQ(silero_test::score(model_, audio, {40 * 512}, 4), silero_test::score(model_, audio, {40 * 512}, 1));
}

TEST_F(SileroScoring, OneFrameCallsKeepTheirBatchOfFourGraph) {
    sv::Session* s = new_session();
    const std::vector<float> audio = silero_test::test_audio(2, 1);
    float p = -1.0f;
    ASSERT_EQ(sv::vad_score(s, audio.data(), 1, &p), TRANSCRIBE_STATUS_OK);
    // Kept so the second one-frame call can be checked to reuse the same graph instead of building
    // another.
    const ggml_cgraph* graph = s->graph;
    EXPECT_EQ(s->graph_batch, 4);
    ASSERT_EQ(sv::vad_score(s, audio.data() + 512, 1, &p), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->graph, graph);
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
}

TEST_F(SileroScoring, WindowsCarryTheContextAndReflectTheEdge) {
    sv::Session* s = new_session();
    const sv::HParams& hp = s->vad_model().hparams;
    // Samples numbered 1..1024 show which input lands in each window slot, so a 0 can only come
    // from padding.
    std::vector<float> samples(1024);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i + 1);
    std::vector<float> out(size_t(2 * hp.stft_frames * hp.n_fft));
    sv::build_windows(*s, hp, samples.data(), 2, out.data());
    // Frame 0: 64 zeros, then samples 1..192 in its first row; its last row ends in the
    // reflection of the frame's end: ..., 511, 512, 511, 510, ...
    for (int k = 0; k < 64; ++k) EXPECT_EQ(out[size_t(k)], 0.0f);
    EXPECT_EQ(out[64], 1.0f);
    // In a frame's window, positions 0..63 hold the context and 64..575 the samples (position p
    // holds sample p-63), and 576..639 mirror the frame end. The last row starts at position 384,
    // so 575 holds 512, 576 reflects back to 511 and 639 to 448.
    const float* last = &out[size_t(3 * hp.n_fft)];
    EXPECT_EQ(last[575 - 384], 512.0f);
    EXPECT_EQ(last[576 - 384], 511.0f);
    EXPECT_EQ(last[639 - 384], 448.0f);
    // Frame 1 starts with the last 64 samples of frame 0.
    const float* next = &out[size_t(hp.stft_frames * hp.n_fft)];
    EXPECT_EQ(next[0], 449.0f);
    EXPECT_EQ(next[64], 513.0f);
    // After two frames the context holds the last 64 samples, 961 to 1024.
    EXPECT_EQ(s->context.front(), 961.0f);
}

TEST_F(SileroScoring, ResetStartsTheStreamAgain) {
    const std::vector<float> audio = silero_test::test_audio(12, 21);
    transcribe_vad_session_params p;
    transcribe_vad_session_params_init(&p);
    transcribe_vad_session* s = nullptr;
    ASSERT_EQ(transcribe_vad_session_init(model_, &p, &s), TRANSCRIBE_STATUS_OK);
    // 12*512 - 100 = 6044 samples give 11 whole frames with 412 left over; after reset, the same
    // feed must give the same 11 probabilities.
    ASSERT_EQ(transcribe_vad_stream_feed(s, audio.data(), int(audio.size()) - 100), TRANSCRIBE_STATUS_OK);
    const std::vector<float> first(transcribe_vad_probs(s), transcribe_vad_probs(s) + 11);
    transcribe_vad_stream_reset(s);
    ASSERT_EQ(transcribe_vad_stream_feed(s, audio.data(), int(audio.size()) - 100), TRANSCRIBE_STATUS_OK);
    const std::vector<float> again(transcribe_vad_probs(s), transcribe_vad_probs(s) + 11);
    EXPECT_EQ(again, first);
    EXPECT_GT(static_cast<sv::Session*>(s)->n_threads, 0); // the library default replaced 0
    transcribe_vad_session_free(s);
}

TEST_F(SileroScoring, AbortStopsBeforeTheNextBlock) {
    const std::vector<float> audio = silero_test::test_audio(300, 4);
    std::vector<float> want(300);
    ASSERT_EQ(sv::vad_score(new_session(), audio.data(), 300, want.data()), TRANSCRIBE_STATUS_OK);

    sv::Session* s = new_session();
    int calls = 0;
    s->abort_user_data = &calls;
    // Returns false on its first call and true on its second; the first 256 frames must match a
    // full run and frame 256 keeps its -1 sentinel.
    s->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 2; };
    std::vector<float> got(300, -1.0f);
    EXPECT_EQ(sv::vad_score(s, audio.data(), 300, got.data()), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 256), std::vector<float>(want.begin(), want.begin() + 256));
    EXPECT_EQ(got[256], -1.0f);

    sv::Session* t = new_session();
    // Always true, and with no user data; even a one-frame feed through the public call is
    // aborted.
    t->abort_callback = [](void*) { return true; };
    EXPECT_EQ(transcribe_vad_stream_feed(t, audio.data(), 512), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(t->aborted);
}

// Huge finite weights overflow the gate inputs and drive the state to NaN: the feed fails
// with the compute status instead of handing out NaN as probabilities.
TEST(SileroNonFinite, AStateOutOfRangeFailsTheFeed) {
    // Encoder tensors become 3e38 and lstm.weight_ih alternates -3e38 at even and 3e38 at odd
    // indices; all are finite, so the load passes its finiteness checks and only the computation
    // overflows.
    silero_test::Weights w = silero_test::random_weights(Geometry{}, 12);
    for (auto& [name, t] : w)
        if (name.rfind("enc.", 0) == 0 || name == "lstm.weight_ih")
            for (size_t i = 0; i < t.data.size(); ++i) t.data[i] = (i % 2 || name != "lstm.weight_ih") ? 3e38f : -3e38f;
    transcribe_model* model = silero_test::load(silero_test::write_gguf("huge", Geometry{}, w));
    ASSERT_NE(model, nullptr);
    transcribe_vad_session* s = nullptr;
    // Passes null parameters, which init has to accept.
    ASSERT_EQ(transcribe_vad_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = silero_test::test_audio(4, 5);
    EXPECT_EQ(transcribe_vad_stream_feed(s, audio.data(), int(audio.size())), TRANSCRIBE_STATUS_BACKEND_ERROR);
    transcribe_vad_session_free(s);
    transcribe_model_free(model);
}

TEST(SileroExp, FollowsTheSinglePrecisionExponential) {
    // Compared as a ratio to the double-precision exp, so the bound is a relative error of 3e-7 at
    // every magnitude in the range.
    for (float y = -87.0f; y <= 88.0f; y += 0.37f) {
        const double want = std::exp(double(y));
        EXPECT_NEAR(sv::cephes_exp(y) / want, 1.0, 3e-7) << y;
    }
    // Inputs outside -87..88 give the end-point values, which stay finite in single precision.
    EXPECT_EQ(sv::cephes_exp(-1000.0f), sv::cephes_exp(-87.0f));
    EXPECT_EQ(sv::cephes_exp(1000.0f), sv::cephes_exp(88.0f));
    // NaN passes through exp and sigmoid instead of being clamped.
    EXPECT_TRUE(std::isnan(sv::cephes_exp(NAN)));
    EXPECT_TRUE(std::isnan(sv::cephes_sigmoid(NAN)));
    EXPECT_EQ(sv::cephes_tanh(0.0f), 0.0f);
    EXPECT_NEAR(sv::cephes_tanh(-0.5f), std::tanh(-0.5f), 1e-7f);
    EXPECT_NEAR(sv::cephes_sigmoid(2.0f), 1.0f / (1.0f + std::exp(-2.0f)), 1e-7f);
}

} // namespace
