// Batched runs: the same results as running each utterance alone, per-utterance failures,
// utterances that stop at different times, and the paths that run serially.
#include <gtest/gtest.h>

#include "arch/voxtral/voxtral_model.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "voxtral_fixture.h"

namespace {

using namespace voxtral_test;
using Result = transcribe_session::ResultSet;

// An empty utterance is passed as a null pointer with count 0. Results are cleared first, so only
// this batch's results come back. The batch call itself must return OK even when single utterances
// fail.
std::vector<Result> run_batch(Loaded& l, const std::vector<std::vector<float>>& audio, const transcribe_run_params* p) {
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& a : audio) {
        ptrs.push_back(a.empty() ? nullptr : a.data());
        counts.push_back(int(a.size()));
    }
    l.session->result_sets.clear();
    EXPECT_EQ(l.model->arch->run_batch(l.session, ptrs.data(), counts.data(), int(audio.size()), p), TRANSCRIBE_STATUS_OK);
    return l.session->result_sets;
}

// Each utterance through the single run, captured as the batch would.
std::vector<Result> run_each(Loaded& l, const std::vector<std::vector<float>>& audio, const transcribe_run_params* p) {
    // Each single run's status goes into capture_result, giving the same result shape as the
    // batch.
    std::vector<Result> out;
    for (const auto& a : audio) {
        const transcribe_status st = transcribe_run(l.session, a.data(), int(a.size()), p);
        out.push_back(l.session->capture_result(st));
    }
    return out;
}

// Compares status, text, raw text and segment count, plus only the first segment's end time.
void expect_same(const std::vector<Result>& got, const std::vector<Result>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, want[i].status) << what << " " << i;
        EXPECT_EQ(got[i].text, want[i].text) << what << " " << i;
        EXPECT_EQ(got[i].raw_text, want[i].raw_text) << what << " " << i;
        ASSERT_EQ(got[i].segments.size(), want[i].segments.size()) << what << " " << i;
        if (!got[i].segments.empty()) {
            EXPECT_EQ(got[i].segments[0].t1_ms, want[i].segments[0].t1_ms) << what;
        }
    }
}

TEST(VoxtralBatch, BatchedEqualsSerial) {
    Loaded l;
    ASSERT_EQ(load(make_model("batch_random", {}), l, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    // One chunk each, so every utterance has the same token budget as alone.
    const std::vector<std::vector<float>> audio = {noise(9000, 1), noise(16000, 2), noise(12345, 3)};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    expect_same(run_batch(l, audio, &p), run_each(l, audio, &p), "transcribe");
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    p.target_language = "de";
    p.language = nullptr;
    // Translation clears the source language and names a target instead.
    expect_same(run_batch(l, audio, &p), run_each(l, audio, &p), "translate");
    // The serial paths: instructions, a prompt longer than one prefill chunk, no flash attention.
    transcribe_run_params_init(&p);
    p.task = TRANSCRIBE_TASK_INSTRUCT;
    p.prompt = "Describe";
    expect_same(run_batch(l, audio, &p), run_each(l, audio, &p), "instruct");
    {
        // The variable is restored when env leaves the block, so later runs use the normal chunk
        // size.
        transcribe::testkit::ScopedEnv env("TRANSCRIBE_PREFILL_CHUNK", "12");
        expect_same(run_batch(l, audio, nullptr), run_each(l, audio, nullptr), "chunked prefill");
    }
    // The flag stays off for the rest of this test. The cast relies on the session being a
    // VoxtralSession.
    static_cast<transcribe::voxtral::VoxtralSession*>(l.session)->decoder_use_flash = false;
    expect_same(run_batch(l, audio, nullptr), run_each(l, audio, nullptr), "no flash");
}

TEST(VoxtralBatch, UtterancesStopAtTheirOwnEndAndFailAlone) {
    ModelRecipe recipe;
    recipe.plan_json = plan({k_filler, k_filler + 1}, false);
    Loaded l;
    // 470 positions: a 2-second prompt (25 tokens) leaves less than the generation reserve.
    ASSERT_EQ(load(make_model("batch_planted", recipe), l, 0, 470), TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    // Four utterances: one second, none, two seconds that are too long for 470 positions, and a
    // quarter second.
    const auto r = run_batch(l, {noise(16000, 1), {}, noise(32000, 2), noise(4000, 3)}, nullptr);
    ASSERT_EQ(r.size(), 4u);
    // The batch call returns OK overall; failures show only in each result's status.
    const transcribe_status want[] = {TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                                      TRANSCRIBE_STATUS_AUDIO_TOO_LONG, TRANSCRIBE_STATUS_OK};
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].status, want[i]) << i;
    EXPECT_EQ(r[0].text, "t257t258");
    EXPECT_EQ(r[3].text, "t257t258");
    // 4000 samples end at 250 ms, at the same rate that makes 32000 samples two seconds.
    EXPECT_EQ(r[3].segments.at(0).t1_ms, 250);
    EXPECT_FALSE(r[1].has_result);
    EXPECT_FALSE(r[2].has_result);
    // The log names the failing utterance by its batch index and points to the capability that
    // reports the audio limit.
    EXPECT_TRUE(log.contains("voxtral run_batch: utterance 2 input too long")) << log.all();
    EXPECT_TRUE(log.contains("transcribe_capabilities.max_audio_ms"));
    // Nothing usable: three status-only results.
    const auto empty = run_batch(l, {{}, {}, {}}, nullptr);
    ASSERT_EQ(empty.size(), 3u);
    for (const auto& e : empty) EXPECT_EQ(e.status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(VoxtralBatch, OneAndThreeChunksEndOnTheirOwnAndLoopsStop) {
    struct Case {
        bool loop;
        transcribe_status status;
        const char* text;
    };
    const Case cases[] = {{false, TRANSCRIBE_STATUS_OK, "t257t258t259"},
                          {true, TRANSCRIBE_STATUS_OUTPUT_REPETITION, "t257t258t259"}};
    for (const Case& c : cases) {
        ModelRecipe recipe;
        // With loop set, the runs end with a repetition status, yet they keep the text produced
        // and a result.
        recipe.plan_json = plan({k_filler, k_filler + 1, k_filler + 2}, c.loop);
        Loaded l;
        ASSERT_EQ(load(make_model(c.loop ? "batch_loop" : "batch_end", recipe), l), TRANSCRIBE_STATUS_OK);
        const auto r = run_batch(l, {noise(16000, 1), noise(40000, 2)}, nullptr);
        ASSERT_EQ(r.size(), 2u);
        for (const auto& x : r) {
            EXPECT_EQ(x.status, c.status);
            EXPECT_EQ(x.text, c.text);
            EXPECT_TRUE(x.has_result);
        }
        // 40000 samples end at 2500 ms.
        EXPECT_EQ(r[1].segments.at(0).t1_ms, 2500);
        // The session's truncated flag is set only in the looping case.
        EXPECT_EQ(l.session->truncated, c.loop);
    }
}

} // namespace
