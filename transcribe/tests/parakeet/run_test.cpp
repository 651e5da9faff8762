// Runs through the C interface: the one-shot path, language prompts, aborts, the long-form
// path joined on one timeline, and limits on hostile lengths.
#include <gtest/gtest.h>

#include <atomic>

#include "arch/arch.h"
#include "arch/parakeet/parakeet_model.h"
#include "log_capture.h"
#include "parakeet_fixture.h"

namespace {

using namespace parakeet_test;
using transcribe::parakeet::ParakeetSession;

const ParakeetSession& session_of(const Loaded& m) { return *static_cast<const ParakeetSession*>(m.session); }

transcribe_status run(Loaded& m, const std::vector<float>& audio, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO,
                      const char* language = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = timestamps;
    rp.language = language;
    return transcribe_run(m.session, audio.data(), static_cast<int>(audio.size()), &rp);
}

// Token, word and segment cross-references of a result.
void expect_consistent(const ParakeetSession& s) {
    for (const auto& t : s.tokens) {
        ASSERT_GE(t.word, 0);
        ASSERT_LT(t.word, static_cast<int>(s.words.size()));
        ASSERT_LT(t.segment, static_cast<int>(s.segments.size()));
        EXPECT_LE(t.t0_ms, t.t1_ms);
    }
    for (const auto& w : s.words) {
        ASSERT_LE(w.first_token + w.n_tokens, static_cast<int>(s.tokens.size()));
        EXPECT_EQ(s.tokens[static_cast<size_t>(w.first_token)].t0_ms, w.t0_ms);
    }
    for (const auto& g : s.segments) {
        ASSERT_LE(g.first_word + g.n_words, static_cast<int>(s.words.size()));
        ASSERT_LE(g.first_token + g.n_tokens, static_cast<int>(s.tokens.size()));
    }
}

TEST(ParakeetRun, OneShotThroughTheCInterface) {
    const std::vector<std::string> paths = make_models("oneshot", {{"--seed", "21"}, {"--head", "ctc", "--seed", "22"}});
    ASSERT_EQ(paths.size(), 2u);
    for (const std::string& path : paths) {
        Loaded m;
        ASSERT_EQ(load(path, m, 0, 1), TRANSCRIBE_STATUS_OK);
        const std::vector<float> audio = noise(24000, 3, 0.3f);
        ASSERT_EQ(run(m, audio), TRANSCRIBE_STATUS_OK);
        const ParakeetSession& s = session_of(m);
        EXPECT_EQ(std::string(transcribe_full_text(m.session)), s.text);
        EXPECT_EQ(s.has_result, !s.segments.empty());
        EXPECT_GT(s.t_encoder_us, 0);
        expect_consistent(s);
        for (const auto& t : s.tokens) EXPECT_LE(t.t1_ms, 1500 + 80 * 4); // 19 frames of 80 ms, durations up to 4
        // A second run on the same session gives the same text.
        const std::string first = s.text;
        ASSERT_EQ(run(m, audio), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(s.text, first);
    }
}

// A session asking for more threads than any machine has runs on the CPUs there are: each
// decoder's host-side pool, the encoder's graphs and a batch's feature workers.
TEST(ParakeetRun, AThreadCountBeyondTheCpusStillRuns) {
    const std::vector<std::string> paths = make_models(
        "huge_threads", {{"--seed", "21"}, {"--head", "rnnt", "--seed", "23"}, {"--head", "ctc", "--seed", "22"}});
    ASSERT_EQ(paths.size(), 3u);
    const std::vector<float> audio = noise(16000, 5, 0.3f);
    for (const std::string& path : paths) {
        Loaded m;
        ASSERT_EQ(load(path, m, 0, 100000), TRANSCRIBE_STATUS_OK) << path;
        EXPECT_EQ(run(m, audio), TRANSCRIBE_STATUS_OK) << path;
        const float* samples[2] = {audio.data(), audio.data()};
        const int counts[2] = {16000, 12000};
        EXPECT_EQ(transcribe::parakeet::arch.run_batch(m.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK)
            << path;
    }
}

TEST(ParakeetRun, LanguagePromptAndAbort) {
    const std::string path = make_model("prompt_run", {"--prompt"});
    Loaded m;
    ASSERT_EQ(load(path, m, 0, 1), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 4, 0.3f);
    EXPECT_EQ(run(m, audio, TRANSCRIBE_TIMESTAMPS_AUTO, "en-US"), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(run(m, audio), TRANSCRIBE_STATUS_OK); // the automatic prompt
    {
        transcribe::testkit::LogCapture log;
        EXPECT_EQ(run(m, audio, TRANSCRIBE_TIMESTAMPS_AUTO, "xx"), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains("parakeet run: language \"xx\" not in prompt dictionary")) << log.all();
        EXPECT_FALSE(session_of(m).has_result);
    }
    m.session->abort_callback = [](void*) { return true; };
    EXPECT_EQ(run(m, audio), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(m.session->aborted);
    EXPECT_TRUE(session_of(m).text.empty());
}

TEST(ParakeetRun, LongFormJoinsPiecesOnOneTimeline) {
    // Segments of at most 2 s, scan blocks of 4 s: 5 s of audio takes the long-form path.
    const std::string path = make_model("longform", {"--vad", "--seed", "31", "--set",
                                                     "stt.parakeet.vad.speech_threshold=f32:0.0"});
    Loaded m;
    ASSERT_EQ(load(path, m, 0, 1), TRANSCRIBE_STATUS_OK);
    std::vector<float> audio = noise(80000, 5, 0.3f);
    ASSERT_EQ(run(m, audio, TRANSCRIBE_TIMESTAMPS_TOKEN), TRANSCRIBE_STATUS_OK);
    const ParakeetSession& s = session_of(m);
    expect_consistent(s);
    ASSERT_GE(s.segments.size(), 2u); // every frame is speech: pieces cut hard at 2 s
    for (size_t i = 0; i < s.segments.size(); ++i) {
        EXPECT_GE(s.segments[i].t0_ms, static_cast<int64_t>(i) * 2000);
        EXPECT_LE(s.segments[i].t1_ms, static_cast<int64_t>(i + 1) * 2000);
        EXPECT_EQ(s.segments[i].first_word, i == 0 ? 0 : s.segments[i - 1].first_word + s.segments[i - 1].n_words);
    }
    std::string joined;
    for (const auto& g : s.segments) joined += (joined.empty() ? "" : " ") + g.text;
    EXPECT_EQ(s.text, joined);
    EXPECT_EQ(s.result_timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);

    ASSERT_EQ(run(m, audio, TRANSCRIBE_TIMESTAMPS_SEGMENT), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.words.empty());
    EXPECT_GE(s.segments.size(), 2u);

    // One sample within a segment: one-shot; an abort during the scan: nothing decoded.
    std::vector<float> short_audio(audio.begin(), audio.begin() + 32000);
    ASSERT_EQ(run(m, short_audio), TRANSCRIBE_STATUS_OK);
    EXPECT_LE(s.segments.size(), 1u);
    static std::atomic<int> polls{0};
    polls = 0;
    m.session->abort_callback = [](void*) { return ++polls > 1; };
    EXPECT_EQ(run(m, audio), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.text.empty());
}

TEST(ParakeetRun, HostileLengthsAndFactors) {
    const std::vector<std::string> paths = make_models(
        "hostile", {{"--set", "stt.parakeet.encoder.subsampling_factor=u32:4"}, {"--length-masking", "duzezuz"}});
    ASSERT_EQ(paths.size(), 2u);
    {
        // A factor the encoder does not implement is refused at load, not at every run.
        Loaded m;
        transcribe::testkit::LogCapture log;
        EXPECT_EQ(load(paths[0], m, 0, 1), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains("\"stt.parakeet.encoder.subsampling_factor\" (4) must be in [8, 8]")) << log.all();
    }
    Loaded m;
    ASSERT_EQ(load(paths[1], m, 0, 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(run(m, noise(16000, 7, 0.3f)), TRANSCRIBE_STATUS_OK); // full attention under length masks
    expect_consistent(session_of(m));
    // Full attention over 25 minutes needs more than the encoder may take.
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(run(m, std::vector<float>(16000 * 60 * 25, 0.01f)), TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(log.contains("input too long")) << log.all();
}

} // namespace
