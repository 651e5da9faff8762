// Single runs on planted decoders (known token scripts: end token, budget stop, repetition
// stop), the context-overflow refusal, aborts, and chunked prefill against the whole one.
#include <gtest/gtest.h>

#include "arch/voxtral/voxtral_model.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "voxtral_fixture.h"

namespace {

using namespace voxtral_test;
using transcribe::voxtral::VoxtralSession;

// Spells the text the planted filler tokens must decode to: each id as "t" plus its number, with
// no separator. For example, first 100 and n 2 give "t100t101".
std::string fillers(int32_t first, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += 't';
        s += std::to_string(first + i);
    }
    return s;
}

std::vector<int32_t> range(int32_t first, int n) {
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

// Audio is noise with seed 3, and instruct runs get a fixed instruction.
transcribe_status run(Loaded& l, int n_samples, int task = TRANSCRIBE_TASK_TRANSCRIBE) {
    const std::vector<float> audio = noise(n_samples, 3);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = task;
    if (task == TRANSCRIBE_TASK_INSTRUCT) p.prompt = "Say it";
    return transcribe_run(l.session, audio.data(), n_samples, &p);
}

const VoxtralSession& session(const Loaded& l) { return *static_cast<const VoxtralSession*>(l.session); }

// Each case plants a decoder that emits its script once or in a loop. A 199-token loop outlasts
// the 448-token budget as 199 + 199 + 50. A looped 3-token script is caught after one block, so
// only one block reaches the text.
TEST(VoxtralRun, PlantedScriptsEndBudgetAndRepetition) {
    struct Case {
        const char* what;
        std::vector<int32_t> script;
        bool loop;
        transcribe_status status;
        std::string text;
        const char* log;
    };
    const Case cases[] = {
        {"end token", range(k_filler, 3), false, TRANSCRIBE_STATUS_OK, fillers(k_filler, 3), nullptr},
        {"first token ends", {k_eos}, false, TRANSCRIBE_STATUS_OK, "", nullptr},
        // A loop longer than any block the guards look for: the budget of 448 tokens stops it.
        {"budget", range(k_filler, 199), true, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED,
         fillers(k_filler, 199) + fillers(k_filler, 199) + fillers(k_filler, 50),
         "voxtral run: output truncated at 448 tokens"},
        {"repetition", range(k_filler, 3), true, TRANSCRIBE_STATUS_OUTPUT_REPETITION, fillers(k_filler, 3),
         "voxtral run: output began repeating a 3-token block"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ModelRecipe recipe;
        recipe.plan_json = plan(c.script, c.loop);
        Loaded l;
        ASSERT_EQ(load(make_model("planted" + std::to_string(i), recipe), l), TRANSCRIBE_STATUS_OK) << c.what;
        transcribe::testkit::LogCapture log;
        // 24000 samples is 1.5 s at 16 kHz, hence one segment from 0 to 1500 ms.
        EXPECT_EQ(run(l, 24000), c.status) << c.what;
        const VoxtralSession& s = session(l);
        EXPECT_TRUE(s.has_result) << c.what;
        EXPECT_EQ(std::string(transcribe_full_text(l.session)), c.text) << c.what;
        ASSERT_EQ(s.segments.size(), 1u) << c.what;
        EXPECT_EQ(s.segments[0].text, c.text) << c.what;
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, 1500) << c.what;
        // Both the budget stop and the repetition stop mark the result truncated; only the latter
        // sets repetition_stopped.
        EXPECT_EQ(s.truncated, c.status != TRANSCRIBE_STATUS_OK) << c.what;
        EXPECT_EQ(s.repetition_stopped, c.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.all();
        }
        if (i == 0) {
            // Translation and instructions close the prompt with [/INST]: the same script follows.
            for (int task : {TRANSCRIBE_TASK_TRANSLATE, TRANSCRIBE_TASK_INSTRUCT}) {
                EXPECT_EQ(run(l, 8000, task), TRANSCRIBE_STATUS_OK) << task;
                EXPECT_EQ(std::string(transcribe_full_text(l.session)), c.text) << task;
            }
        }
    }
}

// The fourth load argument is the session's n_ctx, and 0 keeps the model's 600-token context. The
// refusal must also point the caller to max_audio_ms and leave no result.
TEST(VoxtralRun, InputBeyondTheContextIsRefusedWithTheAudioLimit) {
    ModelRecipe recipe;
    recipe.plan_json = plan({k_filler}, false);
    const std::string path = make_model("too_long", recipe);
    struct Case {
        int n_ctx;
        int n_samples;
        const char* line;
    };
    // 1 s gives 15 prompt tokens (15 + 448 > 460); 20 s gives 205 (205 + 448 > 600).
    const Case cases[] = {{460, 16000, "voxtral run: input too long \xE2\x80\x94 10 audio tokens + 5 prompt exceed the "
                                       "460-token context (need 463 incl. generation reserve)"},
                          {0, 20 * 16000, "200 audio tokens + 5 prompt exceed the 600-token context (need 653"}};
    for (const Case& c : cases) {
        Loaded l;
        ASSERT_EQ(load(path, l, 0, c.n_ctx), TRANSCRIBE_STATUS_OK);
        transcribe::testkit::LogCapture log;
        EXPECT_EQ(run(l, c.n_samples), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_TRUE(log.contains("transcribe_capabilities.max_audio_ms")) << log.all();
        EXPECT_FALSE(session(l).has_result);
    }
    // Within the limit the same session runs.
    Loaded l;
    ASSERT_EQ(load(path, l, 0, 470), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(run(l, 16000), TRANSCRIBE_STATUS_OK);
}

// The callback counts its calls and asks to abort once more than limit calls were made. With 0 the
// run stops at the first check, and with 20 on the 21st. The counters are statics so the
// captureless lambda can reach them, and they are reset for each round.
TEST(VoxtralRun, AbortStopsAtTheStartAndBetweenSteps) {
    ModelRecipe recipe;
    recipe.plan_json = plan(range(k_filler, 199), true);
    Loaded l;
    ASSERT_EQ(load(make_model("abort", recipe), l), TRANSCRIBE_STATUS_OK);
    for (int allowed : {0, 20}) {
        static int calls;
        static int limit;
        calls = 0;
        limit = allowed;
        l.session->abort_callback = [](void*) { return ++calls > limit; };
        EXPECT_EQ(run(l, 8000), TRANSCRIBE_STATUS_ABORTED) << allowed;
        EXPECT_TRUE(l.session->aborted);
        EXPECT_EQ(calls, allowed + 1);
        EXPECT_FALSE(session(l).has_result);
    }
}

// Tokens and text from one whole prefill are the baseline. Each TRANSCRIBE_PREFILL_CHUNK size, set
// only for its own iteration by ScopedEnv, must reproduce them exactly. A size of 34 leaves a
// final chunk of one token from the 35.
TEST(VoxtralRun, ChunkedPrefillDecodesAsTheWholePrefill) {
    Loaded l;
    ASSERT_EQ(load(make_model("chunked", {}), l, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    // 3 chunks of audio: 30 placeholders, 35 prompt tokens.
    ASSERT_GE(int(run(l, 40000)), 0);
    const std::vector<int32_t> whole = session(l).last_tokens;
    const std::string text = transcribe_full_text(l.session);
    ASSERT_GT(whole.size(), 8u);
    for (const char* chunk : {"7", "3", "34"}) {
        transcribe::testkit::ScopedEnv env("TRANSCRIBE_PREFILL_CHUNK", chunk);
        run(l, 40000);
        EXPECT_EQ(session(l).last_tokens, whole) << chunk;
        EXPECT_EQ(std::string(transcribe_full_text(l.session)), text) << chunk;
    }
}

} // namespace
