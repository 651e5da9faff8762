// Single runs on planted models (a decoder that writes a known chain of tokens): the
// transcript, its segment and raw text, special tokens, the transcript prefix, the ways a
// decode ends (end token, budget and context 18, repetition 19, abort 13 with the partial text
// and the truncated flag), long audio (17), and the cache kept between runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "canary_fixture.h"
#include "log_capture.h"
#include "random_weights.h"

namespace {

using namespace canary_test;
using transcribe::canary::CanarySession;
using transcribe::testkit::TinySession;

constexpr int32_t k_hello = 25, k_world = 26; // "▁hello", "▁world"

// Twenty filler pieces "x56" .. "x75": a chain that never repeats.
std::vector<int32_t> fillers() {
    std::vector<int32_t> v;
    for (int32_t t = 56; t < 76; ++t) v.push_back(t);
    return v;
}

const CanarySession& session_of(const TinySession& t) { return *static_cast<const CanarySession*>(t.session); }

struct Outcome {
    transcribe_status status;
    std::string text;
};

Outcome run(TinySession& t, int n_samples, const transcribe_run_params* p = nullptr) {
    const std::vector<float> audio = transcribe::testkit::random_uniform(size_t(n_samples), 5, -0.3f, 0.3f);
    const transcribe_status st = transcribe_run(t.session, audio.data(), n_samples, p);
    return {st, transcribe_full_text(t.session)};
}

std::string planted(const std::string& stem, const std::vector<int32_t>& ring, bool loop,
                    std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--plant", plan_file(stem, ring, loop)});
    return make_model(stem, args);
}

TEST(CanaryRun, PlantedChainsEndTheirOwnWay) {
    std::vector<int32_t> three_fillers = {56, 57, 58};
    struct Case {
        const char* what;
        std::vector<int32_t> ring;
        bool loop;
        int n_ctx;
        transcribe_status status;
        const char* text;
        const char* log;
    };
    const Case cases[] = {
        {"end token", {k_hello, k_world}, false, 0, TRANSCRIBE_STATUS_OK, "hello world", nullptr},
        {"end token first", {k_eot}, false, 0, TRANSCRIBE_STATUS_OK, "", nullptr},
        // 13 positions leave 4 tokens after the 9-token prompt.
        {"context", fillers(), false, 13, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, "x56x57x58x59",
         "canary run: output truncated at 4 tokens \xE2\x80\x94 decode reached the generation budget / decoder "
         "context (13) before end-of-stream; the transcript may be incomplete."},
        // A prompt as long as the context: no step runs, the first token is the result.
        {"prompt fills the context", fillers(), false, 9, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, "x56",
         "canary run: output truncated at 1 tokens"},
        {"repetition", three_fillers, true, 0, TRANSCRIBE_STATUS_OUTPUT_REPETITION, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinySession t;
        ASSERT_EQ(t.load(planted("chain", c.ring, c.loop), 1, c.n_ctx), TRANSCRIBE_STATUS_OK);
        transcribe::testkit::LogCapture log;
        const Outcome o = run(t, 16000);
        EXPECT_EQ(o.status, c.status);
        const auto& s = session_of(t);
        if (c.text) {
            EXPECT_EQ(o.text, c.text);
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
        EXPECT_EQ(s.has_result, std::string(c.what) != "end token first");
        EXPECT_EQ(s.truncated, c.status != TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(s.repetition_stopped, c.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION);
        if (s.has_result) {
            ASSERT_EQ(s.segments.size(), 1u);
            EXPECT_EQ(s.segments[0].text, o.text);
        }
        if (c.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION) {
            EXPECT_EQ(o.text.rfind("x56x57x58", 0), 0u) << o.text;
            EXPECT_FALSE(log.contains("output truncated")) << log.all();
        }
    }
}

TEST(CanaryRun, SpecialTokensAndTheTranscriptPrefix) {
    TinySession t;
    ASSERT_EQ(t.load(planted("special", {k_hello, k_de, k_world}, false)), TRANSCRIBE_STATUS_OK);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.prefix = "hello";
    Outcome o = run(t, 16000, &p);
    ASSERT_EQ(o.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(o.text, "hello world");
    // The second text holds the prefix and every token as decoded.
    EXPECT_EQ(session_of(t).raw_text, " hello hello<|de|> world");
    p.prefix = nullptr;
    p.keep_special_tokens = true;
    o = run(t, 16000, &p);
    EXPECT_EQ(o.text, "hello<|de|> world");
    EXPECT_EQ(session_of(t).raw_text, " hello<|de|> world");
}

TEST(CanaryRun, AnAbortBetweenStepsKeepsThePartialTextAndSaysSo) {
    TinySession t;
    ASSERT_EQ(t.load(planted("abort", fillers(), false)), TRANSCRIBE_STATUS_OK);
    static int calls;
    calls = 0;
    t.session->abort_callback = [](void*) { return ++calls > 3; };
    const Outcome o = run(t, 16000);
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(o.text, "x56x57x58");
    EXPECT_TRUE(session_of(t).aborted);
    EXPECT_TRUE(session_of(t).truncated);
    // Aborted before any work: nothing is written.
    calls = 100;
    const Outcome early = run(t, 16000);
    EXPECT_EQ(early.status, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(early.text, "");
}

TEST(CanaryRun, AudioBeyondThePositionalRangeIsRefused) {
    TinySession t;
    ASSERT_EQ(t.load(make_model("short_range", {"--set", "stt.canary.encoder.pos_emb_max_len=5"})),
              TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(run(t, 16000).status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("canary run: input too long \xE2\x80\x94 13 encoder frames exceed the 5 the model "
                             "supports (~0 s max). See transcribe_capabilities.max_audio_ms."))
        << log.all();
    EXPECT_TRUE(session_of(t).mel.empty()) << "refused from its length before any feature was made";
    EXPECT_EQ(run(t, 4000).status == TRANSCRIBE_STATUS_AUDIO_TOO_LONG, false);
}

TEST(CanaryRun, NoPositionalRangeSetsNoLengthLimit) {
    TinySession t;
    ASSERT_EQ(t.load(make_model("no_range", {"--set", "stt.canary.encoder.pos_emb_max_len=0"})), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.model->caps.max_audio_ms, 0);
    // The random model may run out of budget before an end token; only the length rule matters.
    EXPECT_NE(run(t, 16000).status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_FALSE(session_of(t).mel.empty()) << "the run went past the length check";
}

TEST(CanaryRun, TheCacheIsKeptForEqualLengthsAndRebuiltWhenTooShort) {
    TinySession t;
    ASSERT_EQ(t.load(planted("cache", {k_hello, k_world}, false), 1, 0, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    auto& s = *static_cast<CanarySession*>(t.session);
    ASSERT_EQ(run(t, 16000).text, "hello world");
    const ggml_backend_buffer_t first = s.cache.buffer;
    EXPECT_EQ(s.cache.k_self->type, GGML_TYPE_F32);
    EXPECT_EQ(s.cache.n_ctx, 256);
    EXPECT_EQ(s.cache.t_enc, 13);
    ASSERT_EQ(run(t, 16000).text, "hello world");
    EXPECT_EQ(s.cache.buffer, first);
    ASSERT_EQ(run(t, 24000).text, "hello world");
    EXPECT_EQ(s.cache.t_enc, 19);
    // A cache of the same encoder length but fewer positions than the prompt (as a batched run
    // may leave) is rebuilt rather than written past.
    const auto& m = *static_cast<const transcribe::canary::CanaryModel*>(t.model);
    s.cache.free();
    ASSERT_TRUE(transcribe::encdec::kv_cache_init(s.cache, m.plan.primary, 4, 19, 48, 2, GGML_TYPE_F32, "test"));
    ASSERT_EQ(run(t, 24000).text, "hello world");
    EXPECT_EQ(s.cache.n_ctx, 256);
}

} // namespace
