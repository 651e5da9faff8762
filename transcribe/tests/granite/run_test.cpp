// Runs: a whole utterance, the context limit, aborts, and batches against single runs.
#include <gtest/gtest.h>

#include "api/model.h"
#include "arch/arch.h"
#include "arch/granite/granite_model.h"
#include "fixture.h"
#include "log_capture.h"

namespace gs = transcribe::granite;

namespace {

using namespace granite_test;
using transcribe::testkit::LogCapture;

class GraniteRun : public ::testing::Test {
protected:
    // The model file is built once for the whole suite; each test loads its own session from it.
    static void SetUpTestSuite() { path_ = make_model("run"); }
    void SetUp() override { ASSERT_FALSE(path_.empty()); }
    static std::string path_;
};
std::string GraniteRun::path_;

TEST_F(GraniteRun, TranscribesToTheBudget) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    // 16000 samples is 1 s at 16 kHz, so the single segment must end at 1000 ms.
    const std::vector<float> a = audio(16000, 3);
    const transcribe_status st = transcribe_run(l.session, a.data(), int(a.size()), nullptr);
    // Random weights rarely say the end token: the budget (at least 256 tokens) ends the run.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << st;
    EXPECT_TRUE(l.session->has_result);
    ASSERT_EQ(l.session->segments.size(), 1u);
    EXPECT_EQ(l.session->segments[0].t1_ms, 1000);
    // Default params produce no tags to strip, so the text equals the raw decoded text.
    EXPECT_EQ(l.session->text, l.session->raw_text);
}

TEST_F(GraniteRun, InputTooLongForTheContext) {
    transcribe::testkit::TinySession l;
    // The third load argument sets a 300-token context, too small for the prompt, the audio and
    // the output budget together.
    ASSERT_EQ(l.load(path_, 1, 300), TRANSCRIBE_STATUS_OK);
    LogCapture log;
    const std::vector<float> a = audio(16000, 3);
    EXPECT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("leave no room for output within the 300-token context")) << log.all();
}

// In a batch, audio beyond the stated maximum is refused before its features are computed, and
// the other utterance still runs.
TEST_F(GraniteRun, BatchedAudioBeyondTheStatedMaximumIsRefusedBeforeComputing) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    const int64_t max_ms = l.model->caps.max_audio_ms;
    ASSERT_GT(max_ms, 0);
    // far holds (max_ms + 1000) × 16 samples, one second beyond the stated maximum at 16 samples
    // per ms.
    const std::vector<float> one = audio(16000, 4), far(size_t((max_ms + 1000) * 16), 0.1f);
    const float* ptrs[] = {one.data(), far.data()};
    const int counts[] = {int(one.size()), int(far.size())};
    LogCapture log;
    // run_batch reports OK overall and records each utterance's own status in result_sets.
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.session->result_sets.size(), 2u);
    EXPECT_NE(l.session->result_sets[0].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(l.session->result_sets[1].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    // The bytes are the UTF-8 em dash in the log message.
    EXPECT_TRUE(log.contains("granite run_batch: utterance 1 input too long \xE2\x80\x94 ")) << log.all();
    EXPECT_TRUE(log.contains(" s of audio exceed the ")) << log.all();
}

TEST_F(GraniteRun, AbortDuringDecoding) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    int calls = 0;
    l.session->abort_user_data = &calls;
    // The callback counts its calls and asks to stop on the fifth.
    l.session->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 5; };
    const std::vector<float> a = audio(8000, 4);
    EXPECT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
    // Exactly five calls means decoding stopped at the first true return, without polling again.
    EXPECT_EQ(calls, 5);
    EXPECT_TRUE(l.session->aborted);
}

TEST_F(GraniteRun, TranscriptPrefixLeadsTheRawText) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = "The";
    const std::vector<float> a = audio(8000, 5);
    const transcribe_status st = transcribe_run(l.session, a.data(), int(a.size()), &p);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << st;
    // rfind from position 0 tests that raw_text starts with "The".
    EXPECT_EQ(l.session->raw_text.rfind("The", 0), 0u);
    // The final text never starts with a space.
    EXPECT_TRUE(l.session->text.empty() || l.session->text[0] != ' ');
}

TEST_F(GraniteRun, BatchEqualsSingleRuns) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<std::vector<float>> clips = {audio(8000, 6), audio(5000, 7)};
    std::vector<std::string> texts;
    // Single runs on the same session provide the expected texts; their statuses are ignored.
    for (const auto& c : clips) {
        transcribe_run(l.session, c.data(), int(c.size()), nullptr);
        texts.push_back(l.session->text);
    }
    // result_sets is cleared, so the three entries checked below come from the batch.
    l.session->result_sets.clear();
    // A null buffer in the middle slot is refused on its own with INVALID_ARGUMENT, and the
    // utterances around it must still match their single runs.
    const float* ptrs[] = {clips[0].data(), nullptr, clips[1].data()};
    const int counts[] = {int(clips[0].size()), 10, int(clips[1].size())};
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 3, nullptr), TRANSCRIBE_STATUS_OK);
    // The results must still be readable after the session's scratch is released.
    l.session->release_scratch();
    ASSERT_EQ(l.session->result_sets.size(), 3u);
    EXPECT_EQ(l.session->result_sets[0].text, texts[0]);
    EXPECT_EQ(l.session->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.session->result_sets[2].text, texts[1]);
}

// The batched path: one padded prefill and the batched step loop.
TEST_F(GraniteRun, BatchedDecodeEqualsSingleRunsAndReusesItsCache) {
    // Three different lengths make the batched prefill pad the shorter utterances.
    const std::vector<std::vector<float>> clips = {audio(3000, 8), audio(12000, 9), audio(7000, 10)};
    std::vector<std::string> texts;
    std::vector<transcribe_status> statuses;
    {
        // The single-run session lives in its own scope, so it is freed before the batched session
        // loads.
        transcribe::testkit::TinySession single;
        ASSERT_EQ(single.load(path_, 1), TRANSCRIBE_STATUS_OK);
        for (const auto& c : clips) {
            statuses.push_back(transcribe_run(single.session, c.data(), int(c.size()), nullptr));
            texts.push_back(single.session->text);
        }
    }
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    auto& s = static_cast<gs::GraniteSession&>(*l.session);
    const float* ptrs[] = {clips[0].data(), clips[1].data(), clips[2].data()};
    const int counts[] = {int(clips[0].size()), int(clips[1].size()), int(clips[2].size())};
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s.result_sets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.result_sets[i].text, texts[i]) << i;
        EXPECT_EQ(s.result_sets[i].status, statuses[i]) << i;
        EXPECT_TRUE(s.result_sets[i].has_result);
        ASSERT_EQ(s.result_sets[i].segments.size(), 1u);
        // Each segment ends at samples / 16 ms in integer math: 3000 gives 187, 12000 gives 750,
        // and 7000 gives 437.
        EXPECT_EQ(s.result_sets[i].segments[0].t1_ms, counts[i] / 16);
    }
    // The batched cache holds 3 sequences of 1024 positions.
    EXPECT_EQ(s.kv_batched.n_batch, 3);
    EXPECT_EQ(s.kv_batched.n_ctx, 1024);
    ggml_backend_buffer_t cache = s.kv_batched.buf;
    s.result_sets.clear();
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 3, nullptr), TRANSCRIBE_STATUS_OK);
    // A second batch of the same shape must reuse the same cache buffer rather than allocate a new
    // one.
    EXPECT_EQ(s.kv_batched.buf, cache);
    ASSERT_EQ(s.result_sets.size(), 3u);
    EXPECT_EQ(s.result_sets[1].text, texts[1]);
}

TEST_F(GraniteRun, BatchedUtterancesTooLongForTheContext) {
    transcribe::testkit::TinySession probe;
    ASSERT_EQ(probe.load(path_, 1), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gs::build_granite_affixes(static_cast<const gs::GraniteModel&>(*probe.model), nullptr, 1000, prefix,
                                        suffix, nullptr),
              TRANSCRIBE_STATUS_OK);
    // The token count of the default prompt sets the context size used below.
    const int prompt = int(prefix.size() + suffix.size());
    // 0.3 s: 15 frames, 3 windows, 9 audio tokens; 3 s: 150 frames, 25 windows, 75 audio tokens.
    const std::vector<float> short_clip = audio(4800, 11), long_clip = audio(48000, 12);
    // The context leaves room for the prompt, 9 audio tokens, a 256-token output floor and 20
    // spare positions, so the short clip fits but the long clip's 75 audio tokens do not.
    const int n_ctx = prompt + 9 + 256 + 20;
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1, n_ctx), TRANSCRIBE_STATUS_OK);
    // A single run in the same session gives the text and status the batched short clip must
    // reproduce.
    const transcribe_status want_status = transcribe_run(l.session, short_clip.data(), int(short_clip.size()), nullptr);
    const std::string want = l.session->text;
    {
        LogCapture log;
        const float* ptrs[] = {long_clip.data(), short_clip.data()};
        const int counts[] = {int(long_clip.size()), int(short_clip.size())};
        ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(l.session->result_sets.size(), 2u);
        EXPECT_EQ(l.session->result_sets[0].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
        EXPECT_FALSE(l.session->result_sets[0].has_result);
        EXPECT_EQ(l.session->result_sets[1].text, want);
        EXPECT_EQ(l.session->result_sets[1].status, want_status);
        // The log names utterance 0 and its 75 audio tokens.
        EXPECT_TRUE(log.contains("granite run_batch: utterance 0 input too long \xE2\x80\x94 75 audio + ")) << log.all();
    }
    l.session->result_sets.clear();
    const float* both[] = {long_clip.data(), long_clip.data()};
    const int counts[] = {int(long_clip.size()), int(long_clip.size())};
    // When every utterance is too long, run_batch still returns OK and each entry carries
    // AUDIO_TOO_LONG.
    ASSERT_EQ(l.model->arch->run_batch(l.session, both, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.session->result_sets.size(), 2u);
    for (const auto& r : l.session->result_sets) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
}

TEST_F(GraniteRun, BatchedRefusalsAndAbort) {
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path_, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<float> a = audio(8000, 13), b = audio(6000, 14);
    const float* ptrs[] = {a.data(), b.data()};
    const int counts[] = {int(a.size()), int(b.size())};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    // This translate request is refused for the whole batch, before any per-utterance result is
    // made.
    EXPECT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 2, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(l.session->result_sets.empty());
    int calls = 0;
    l.session->abort_user_data = &calls;
    // The abort callback stops on its sixth call, and exactly six calls must have been made.
    l.session->abort_callback = [](void* u) { return ++*static_cast<int*>(u) >= 6; };
    EXPECT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(calls, 6);
    EXPECT_TRUE(l.session->aborted);
}

} // namespace
