// One-shot runs on planted decoders (end token, repetition, context and budget stops, the
// prompt's language), the refusals of a context shorter than the prompt, a partial result
// after an abort, cache reuse, and the two decoding paths on a random model.
#include <gtest/gtest.h>


#include "arch/cohere/cohere_model.h"
#include "cohere_fixture.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace {

using namespace cohere_test;
using transcribe::testkit::TinySession;

const std::vector<float>& audio() {
    static const std::vector<float> a = noise(16000, 7); // 1 s: 13 encoder frames
    return a;
}

TEST(CohereRun, PlantedDecodesStopAsTheyShould) {
    struct Case {
        const char* name;
        Tiny model;
        int n_ctx;
        transcribe_status status;
        const char* text;
        bool has_result;
    } cases[] = {
        {"sentence", Tiny::sentence, 0, TRANSCRIBE_STATUS_OK, "hello world!", true},
        {"eos_first", Tiny::eos_first, 0, TRANSCRIBE_STATUS_OK, "", false},
        {"repeats", Tiny::repeats, 0, TRANSCRIBE_STATUS_OUTPUT_REPETITION, "the", true},
        // A context of 16 leaves 6 tokens after the prompt, the first included.
        {"context_16", Tiny::counting, 16, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, "the a dogs runing", true},
        // 11 positions: the first token only, no step.
        {"context_11", Tiny::counting, 11, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, "the", true},
        // Shorter than the ten-token prompt: refused before anything is written.
        {"context_9", Tiny::counting, 9, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "", false},
    };
    for (const Case& c : cases) {
        TinySession t;
        ASSERT_EQ(t.load(tiny(c.model), 1, c.n_ctx), TRANSCRIBE_STATUS_OK);
        transcribe::testkit::LogCapture log;
        const transcribe_status st = transcribe_run(t.session, audio().data(), int(audio().size()), nullptr);
        EXPECT_EQ(st, c.status) << c.name << "\n" << log.all();
        EXPECT_EQ(t.session->text, c.text) << c.name;
        EXPECT_EQ(t.session->has_result, c.has_result) << c.name;
        EXPECT_EQ(t.session->segments.size(), c.has_result ? 1u : 0u) << c.name;
        EXPECT_EQ(t.session->truncated, st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED || st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
            << c.name;
        if (st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            EXPECT_TRUE(log.contains("cohere run: output truncated at")) << c.name;
        }
        if (st == TRANSCRIBE_STATUS_INVALID_ARGUMENT) {
            EXPECT_TRUE(log.contains("shorter than the 10-token prompt")) << c.name;
        }
    }
}

TEST(CohereRun, FileContextShorterThanThePromptIsRefused) {
    const std::string path = make_model("short_file", {"--plant", "12", "--max-seq", "8"});
    TinySession t;
    ASSERT_EQ(t.load(path), TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(run_direct(t, audio()), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run: decoder context of 8 positions is shorter than the 10-token prompt"));
    EXPECT_FALSE(t.session->has_result);
}

TEST(CohereRun, PromptLanguageIsAControlTokenOnlyForPlainCodes) {
    TinySession t;
    ASSERT_EQ(t.load(tiny(Tiny::sentence)), TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(run_direct(t, audio(), "de"), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(t.session->text, "hello world!");
    EXPECT_EQ(run_direct(t, audio(), "fr"), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|fr|>'"));
    EXPECT_FALSE(t.session->has_result);
    for (const char* hostile : {"en|><|nodiarize", "pnc", "en>", "e n", "<|en|>"}) {
        if (std::string(hostile) == "pnc") continue; // letters only: a plain code, refused as unknown below
        EXPECT_EQ(run_direct(t, audio(), hostile), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE) << hostile;
    }
    // "pnc" is letters only, so it reaches the vocabulary as "<|pnc|>" and is refused only by
    // a model that lists its languages.
    TinySession listed;
    ASSERT_EQ(listed.load(tiny(Tiny::listed)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(run_direct(listed, audio(), "pnc"), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(run_direct(listed, audio(), "de"), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_EQ(run_direct(listed, audio(), "en"), TRANSCRIBE_STATUS_OK);
}

bool abort_after_prefill(void* user) {
    int& calls = *static_cast<int*>(user);
    return ++calls > 3; // the run's start and two decoding steps pass
}

TEST(CohereRun, AbortDuringDecodingKeepsThePartialTextAndSaysSo) {
    TinySession t;
    ASSERT_EQ(t.load(tiny(Tiny::sentence)), TRANSCRIBE_STATUS_OK);
    int calls = 0;
    t.session->abort_callback = &abort_after_prefill;
    t.session->abort_user_data = &calls;
    const transcribe_status st = transcribe_run(t.session, audio().data(), int(audio().size()), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(t.session->aborted);
    EXPECT_TRUE(t.session->has_result);
    EXPECT_EQ(t.session->text, "hello world");
}

TEST(CohereRun, TooLongAudioIsRefused) {
    TinySession t;
    ASSERT_EQ(t.load(tiny(Tiny::short_enc)), TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(run_direct(t, noise(32000, 9)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("cohere run: input too long \xE2\x80\x94 26 encoder frames exceed the 15")) << log.all();
    EXPECT_FALSE(t.session->has_result);
    EXPECT_TRUE(static_cast<transcribe::cohere::CohereSession&>(*t.session).mel.empty())
        << "refused from its length before any feature was made";
    EXPECT_EQ(run_direct(t, audio()), TRANSCRIBE_STATUS_OK);
}

TEST(CohereRun, CacheIsReusedForTheSameLengthAndRebuiltWhenTooShortForThePrompt) {
    TinySession t;
    ASSERT_EQ(t.load(tiny(Tiny::sentence)), TRANSCRIBE_STATUS_OK);
    auto& s = static_cast<transcribe::cohere::CohereSession&>(*t.session);
    const auto& m = static_cast<const transcribe::cohere::CohereModel&>(*t.model);
    ASSERT_EQ(run_direct(t, audio()), TRANSCRIBE_STATUS_OK);
    const ggml_tensor* first = s.cache.k_self;
    const int32_t t_enc = s.cache.t_enc;
    EXPECT_EQ(t_enc, 13);
    EXPECT_EQ(s.cache.n_ctx, 160);
    ASSERT_EQ(run_direct(t, audio()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.cache.k_self, first);
    // A cache of the same encoder length but fewer positions than the prompt (as a batched run
    // with a tiny context could leave) is replaced, not overrun.
    ASSERT_TRUE(transcribe::encdec::kv_cache_init_batched(s.cache, m.plan.primary, 4, t_enc, m.hparams.dec_hidden,
                                                          m.hparams.dec_n_layers, 2, GGML_TYPE_F16, "test"));
    EXPECT_EQ(run_direct(t, audio()), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.cache.n_ctx, 160);
    EXPECT_EQ(s.cache.n_batch, 1);
    EXPECT_EQ(t.session->text, "hello world!");
    // Another length rebuilds it.
    ASSERT_EQ(run_direct(t, noise(24000, 8)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s.cache.t_enc, 19);
}

TEST(CohereRun, BothDecodingPathsGiveTheSameTokens) {
    const std::string& path = tiny(Tiny::random);
    std::vector<int32_t> tokens[2];
    transcribe_status status[2];
    for (int gpu = 0; gpu < 2; ++gpu) {
        GpuStandIn stand_in(gpu ? "vulkan" : nullptr);
        TinySession t;
        ASSERT_EQ(t.load(path, 1, 40, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
        const auto& m = static_cast<const transcribe::cohere::CohereModel&>(*t.model);
        EXPECT_EQ(m.plan.kind == transcribe::BackendKind::cpu, gpu == 0);
        status[gpu] = run_direct(t, audio());
        tokens[gpu] = static_cast<const transcribe::cohere::CohereSession&>(*t.session).last_tokens;
    }
    EXPECT_EQ(status[0], status[1]);
    EXPECT_FALSE(tokens[0].empty());
    EXPECT_EQ(tokens[0], tokens[1]);
}

} // namespace
