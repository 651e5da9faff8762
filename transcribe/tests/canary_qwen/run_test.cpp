// Single-utterance runs on random and planted models: the transcript and its segment, the
// three ways a decode ends (end token, budget 18, repetition 19), the context-overflow
// refusal (17), the cache sizing and aborts at the start and between steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "canary_qwen_fixture.h"
#include "log_capture.h"
#include "random_weights.h"
#include "scoped_env.h"

namespace {

using namespace canary_qwen_test;
using transcribe::canary_qwen::CanaryQwenSession;

// Feeds the given number of random samples in [-0.3, 0.3] through one run with default parameters
// and returns the run's status.
transcribe_status run(Loaded& l, int n_samples) {
    const std::vector<float> audio = transcribe::testkit::random_uniform(size_t(n_samples), 3, -0.3f, 0.3f);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return transcribe_run(l.session, audio.data(), n_samples, &p);
}

// Casts the public session to the architecture's session so tests can read its fields.
const CanaryQwenSession& session(const Loaded& l) { return *static_cast<const CanaryQwenSession*>(l.session); }

// Turns each id into one byte of text, which matches the transcript only for ids below 256, such
// as the byte tokens planted here.
std::string text_of(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t id : ids) s += char(id);
    return s;
}

TEST(CanaryQwenRun, RandomModelFillsTheResult) {
    Loaded l;
    ASSERT_EQ(load(make_model("random", {}), l), TRANSCRIBE_STATUS_OK);
    // A random decoder may end in any of the three ways, so all three statuses pass, and the
    // checks below look only at the result's shape.
    const transcribe_status st = run(l, 16000);
    EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << st;
    const auto& s = session(l);
    EXPECT_TRUE(s.has_result);
    ASSERT_EQ(s.segments.size(), 1u);
    // 16000 samples at 16 kHz is one second, and the single segment spans all of it.
    EXPECT_EQ(s.segments[0].t1_ms, 1000);
    EXPECT_EQ(s.segments[0].text, s.text);
    // 100 mel frames give 13 encoder frames, each a placeholder row.
    EXPECT_EQ(s.audio_emb.size(), 13u * 64u);
    EXPECT_EQ(s.kv.n_ctx, 2048); // the session's cache is large enough and kept
}

// The encoder runs plain attention unless flash is forced; the decoder's flash default does not
// reach it.
TEST(CanaryQwenRun, EncoderAttentionFollowsTheEncoderFlag) {
    const std::string path = make_model("encoder_flash", {});
    const std::pair<const char*, const char*> envs[] = {
        {nullptr, nullptr}, {"TRANSCRIBE_NO_FLASH", "1"}, {"TRANSCRIBE_FORCE_FLASH", "1"}};
    std::vector<std::vector<float>> audio;
    for (const auto& [var, value] : envs) {
        std::unique_ptr<transcribe::testkit::ScopedEnv> env;
        if (var) env = std::make_unique<transcribe::testkit::ScopedEnv>(var, value);
        Loaded l;
        ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
        // The variable is cleared right after loading, so the encoder's choice of attention must
        // be fixed at load time, not at run time.
        env.reset();
        run(l, 8000);
        // Only the projected audio rows are compared, so decoder behaviour cannot affect the
        // result.
        audio.push_back(session(l).audio_emb);
        ASSERT_FALSE(audio.back().empty());
    }
    EXPECT_EQ(audio[0], audio[1]) << "the default encoder must take the plain attention path";
    EXPECT_NE(audio[0], audio[2]) << "forced flash attention must reach the encoder";
}

TEST(CanaryQwenRun, PlantedDecoderEndsOnEndTokenBudgetAndRepetition) {
    const std::vector<int32_t> hello = {'h', 'e', 'l', 'o', ' ', 'w', 'r', 'd'};
    std::vector<int32_t> long_ring;
    // The ring holds ids 259–395, letters, digits and 128–199: 271 tokens, more than the 256-token
    // budget, so the decode is cut off before the ring ends.
    for (int32_t t = 259; t < 396; ++t) long_ring.push_back(t);
    for (int32_t t = 'a'; t <= 'z'; ++t) long_ring.push_back(t);
    for (int32_t t = 'A'; t <= 'Z'; ++t) long_ring.push_back(t);
    for (int32_t t = '0'; t <= '9'; ++t) long_ring.push_back(t);
    for (int32_t t = 128; t < 200; ++t) long_ring.push_back(t);
    struct Case {
        const char* name;
        std::vector<int32_t> ring;
        bool loop;
        transcribe_status status;
    } cases[] = {
        {"end", hello, false, TRANSCRIBE_STATUS_OK},
        {"first_is_end", {}, false, TRANSCRIBE_STATUS_OK},
        {"budget", long_ring, false, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED},
        {"repeat", {'a', 'b', 'c'}, true, TRANSCRIBE_STATUS_OUTPUT_REPETITION},
    };
    for (const Case& c : cases) {
        ModelRecipe recipe;
        recipe.plan_json = plan(c.ring, c.loop);
        Loaded l;
        ASSERT_EQ(load(make_model(std::string("plant_") + c.name, recipe), l), TRANSCRIBE_STATUS_OK) << c.name;
        transcribe::testkit::LogCapture log;
        // first_is_end plants an empty ring, so the end token comes first, and an empty transcript
        // still counts as OK.
        EXPECT_EQ(run(l, 16000), c.status) << c.name << "\n" << log.all();
        const auto& s = session(l);
        EXPECT_TRUE(s.has_result) << c.name;
        ASSERT_EQ(s.segments.size(), 1u);
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(s.text, text_of(c.ring)) << c.name;
        }
        // Ids from 259 up appear in the text as "t" followed by the id, so the first two give
        // "t259t260".
        if (c.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            // 256 tokens: the floor of the budget for one second of audio.
            EXPECT_EQ(s.text.substr(0, 8), "t259t260");
            EXPECT_TRUE(s.truncated);
            EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens")) << log.all();
        }
        if (c.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION) {
            EXPECT_TRUE(s.repetition_stopped);
            EXPECT_EQ(s.text.substr(0, 4), "abc\n");
        }
    }
}

TEST(CanaryQwenRun, InputTooLongNamesTheAudioLimit) {
    Loaded l;
    ASSERT_EQ(load(make_model("too_long", {}), l, 0, 300), TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    // 6 s: 601 mel frames give 76 placeholders; with 44 prompt tokens 120 + 256 > 300.
    EXPECT_EQ(run(l, 96000), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary_qwen run: input too long \xE2\x80\x94 76 audio + 44 prompt tokens leave no room "
                             "for output within the 300-token context (need 376)"))
        << log.all();
    // The log must point to the capability field that states the audio limit.
    EXPECT_TRUE(log.contains("transcribe_capabilities.max_audio_ms"));
    // A refusal before decoding leaves no result at all.
    EXPECT_FALSE(session(l).has_result);
}

// The tiny model states 58.88 s. Audio beyond it is refused before the front end runs (no
// front-end time, no features kept), alone and in a batch, where the other utterance still runs.
TEST(CanaryQwenRun, AudioBeyondTheStatedMaximumIsRefusedBeforeComputing) {
    Loaded l;
    ASSERT_EQ(load(make_model("beyond_max", {}), l), TRANSCRIBE_STATUS_OK);
    // 58880 ms is (1024 − 288) × 80, as the load test checks.
    ASSERT_EQ(l.model->caps.max_audio_ms, 58880);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(run(l, 16000 * 600), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary_qwen run: input too long \xE2\x80\x94 600.0 s of audio exceed the 58.9 s the "
                             "model supports"))
        << log.all();
    EXPECT_EQ(session(l).t_frontend_us, 0);
    EXPECT_TRUE(session(l).mel.empty());
    const std::vector<float> one = transcribe::testkit::random_uniform(16000, 3, -0.3f, 0.3f);
    // 59 s of constant audio, just past 58.88 s, which the log rounds to 59.0 against 58.9.
    const std::vector<float> far(size_t(16000) * 59, 0.1f);
    const float* samples[] = {one.data(), far.data()};
    const int counts[] = {int(one.size()), int(far.size())};
    // Clearing first means the size check below counts only this batch's results.
    l.session->result_sets.clear();
    // The batch call itself returns OK; a refused utterance shows only in its own result's status.
    ASSERT_EQ(l.model->arch->run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.session->result_sets.size(), 2u);
    EXPECT_NE(l.session->result_sets[0].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(l.session->result_sets[1].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("input too long \xE2\x80\x94 59.0 s of audio exceed the 58.9 s")) << log.all();
}

TEST(CanaryQwenRun, AbortStopsAtTheStartAndBetweenSteps) {
    ModelRecipe recipe;
    std::vector<int32_t> ring;
    for (int32_t t = 259; t < 359; ++t) ring.push_back(t);
    recipe.plan_json = plan(ring, false);
    Loaded l;
    ASSERT_EQ(load(make_model("abort", recipe), l), TRANSCRIBE_STATUS_OK);
    // With 0, the first check aborts before any step. With 20, twenty checks pass and the 21st
    // aborts inside the 100-token ring, so both places are covered.
    for (int allowed : {0, 20}) {
        // Static, so the lambda reaches them without captures.
        static int calls;
        static int limit;
        calls = 0;
        limit = allowed;
        l.session->abort_callback = [](void*) { return ++calls > limit; };
        EXPECT_EQ(run(l, 8000), TRANSCRIBE_STATUS_ABORTED) << allowed;
        EXPECT_TRUE(l.session->aborted);
        // allowed + 1 calls shows the callback is not asked again once it returns true.
        EXPECT_EQ(calls, allowed + 1);
        EXPECT_FALSE(session(l).has_result);
    }
}

} // namespace

namespace {

TEST(CanaryQwenRun, PerfDebugReportsTheDecode) {
    ModelRecipe recipe;
    recipe.plan_json = plan({'o', 'k', ' ', 'g', 'u'}, false);
    Loaded l;
    ASSERT_EQ(load(make_model("perf", recipe), l), TRANSCRIBE_STATUS_OK);
    // Set after loading, so the profile output must depend on the variable at run time.
    transcribe::testkit::ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    transcribe::testkit::LogCapture log;
    ASSERT_EQ(run(l, 16000), TRANSCRIBE_STATUS_OK);
    // 13 placeholders and 44 prompt tokens; "ok gu" and the end token take five steps after the prefill.
    for (const char* line : {"[profile_decode] step graph: n_nodes=", "[profile_decode]   op GET_ROWS",
                             "[profile_decode] T_prompt=57 max_n_kv=1024 steps=5 use_flash=1",
                             "[profile_decode] prefill_compute=", "[profile_decode] step totals: input_set=",
                             "[profile_decode] per-step compute ms: mean=", "[profile_decode] per-step input_set ms",
                             "[profile_decode] per-step argmax_get ms"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
}

} // namespace
