// Runs through the C interface: planted outputs, input limits, and batches against single runs.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "log_capture.h"
#include "sensevoice_fixture.h"

namespace {

using namespace sensevoice_test;

// Collects the token ids in order, so that whole results can be compared.
std::vector<int> ids_of(const std::vector<transcribe_session::TokenEntry>& tokens) {
    std::vector<int> out;
    for (const auto& t : tokens) out.push_back(t.id);
    return out;
}

// One model's output is planted to always be the en tag, and the other's to always be blank. The
// tag alone still counts as a result: the text is empty, the raw text and detected language are
// set, and the segment ends at 16008 / 16 = 1000.5, which rounds to 1001 ms. All-blank output
// gives no tokens, no segments and no result.
TEST(SenseVoiceRun, PlantedTagAndBlankOutputs) {
    ModelRecipe tag;
    tag.plant_token = k_tag_en;
    ModelRecipe blank;
    blank.plant_token = k_blank;
    const std::string tag_path = make_model("plant_en", tag), blank_path = make_model("plant_blank", blank);
    const std::vector<float> audio = noise(16008, 3);
    {
        Loaded m;
        ASSERT_EQ(load(tag_path, m), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(transcribe_full_text(m.session), "");
        EXPECT_EQ(m.session->raw_text, "<|en|>");
        EXPECT_EQ(m.session->detected_language, "en");
        EXPECT_EQ(ids_of(m.session->tokens), std::vector<int>{k_tag_en});
        ASSERT_EQ(m.session->segments.size(), 1u);
        EXPECT_EQ(m.session->segments[0].t1_ms, 1001);
        EXPECT_TRUE(m.session->has_result);
    }
    {
        Loaded m;
        ASSERT_EQ(load(blank_path, m), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(transcribe_full_text(m.session), "");
        EXPECT_TRUE(m.session->tokens.empty());
        EXPECT_TRUE(m.session->segments.empty());
        EXPECT_FALSE(m.session->has_result);
    }
}

// Shares one default model file across the suite and reloads it for each test, so one test's
// session state such as abort_callback cannot leak into another.
class SenseVoiceRandom : public ::testing::Test {
protected:
    static void SetUpTestSuite() { path_ = make_model("random", ModelRecipe{}); }
    void SetUp() override {
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(load(path_, m_), TRANSCRIBE_STATUS_OK);
    }
    static std::string path_;
    Loaded m_;
};
std::string SenseVoiceRandom::path_;

// Asks for an abort at every check, so the run stops at the first one.
bool abort_now(void*) { return true; }

// 300 samples give zero LFR frames, so the run is refused as an invalid argument and the counts
// are logged. The abort check that follows runs on a valid 8000-sample clip.
TEST_F(SenseVoiceRandom, ShortInputAndAbort) {
    transcribe::testkit::LogCapture log;
    const std::vector<float> tiny = noise(300, 1);
    EXPECT_EQ(transcribe_run(m_.session, tiny.data(), int(tiny.size()), nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=300 \xE2\x86\x92 T_lfr=0)"))
        << log.all();
    m_.session->abort_callback = abort_now;
    const std::vector<float> audio = noise(8000, 2);
    EXPECT_EQ(transcribe_run(m_.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(m_.session->aborted);
}

TEST_F(SenseVoiceRandom, WarnsOnlyPastThirtySeconds) {
    // 480000 samples are 30 s at 16 kHz. The same buffer is fed with 480015 samples, which stay
    // silent, and with 480016, which warn. Both lengths print as "30.0 s".
    const std::vector<float> audio = noise(480016, 4, 0.2f);
    const char* warning = "sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on";
    {
        transcribe::testkit::LogCapture log;
        ASSERT_EQ(transcribe_run(m_.session, audio.data(), 480015, nullptr), TRANSCRIBE_STATUS_OK);
        EXPECT_FALSE(log.contains("beyond the ~30 s window")) << log.all();
    }
    transcribe::testkit::LogCapture log;
    ASSERT_EQ(transcribe_run(m_.session, audio.data(), 480016, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(log.contains(warning)) << log.all();
}

// The attention of very long input would need gigabytes: refused as too long, not a crash.
TEST_F(SenseVoiceRandom, VeryLongInputFailsAsTooLong) {
    transcribe::testkit::LogCapture log;
    // Six minutes at 16 kHz is 5,760,000 samples. The run must fail before attention is allocated
    // and leave no result.
    const std::vector<float> audio(size_t(16000) * 60 * 6, 0.01f);
    EXPECT_EQ(transcribe_run(m_.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("of attention scores \xE2\x80\x94 input too long")) << log.all();
    EXPECT_FALSE(m_.session->has_result);
    const float* one = audio.data();
    const int count = int(audio.size());
    // The batch path must refuse the same input the same way.
    EXPECT_EQ(m_.model->arch->run_batch(m_.session, &one, &count, 1, nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
}

// Three clips of different lengths are first run one at a time. Their ids and texts are then the
// expected result for every batch slot.
TEST_F(SenseVoiceRandom, BatchesEqualSingleRuns) {
    const std::vector<std::vector<float>> clips = {noise(16000, 11), noise(25600, 12), noise(11200, 13)};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.itn = 1;
    p.keep_special_tokens = true;
    std::vector<std::vector<int>> single;
    std::vector<std::string> texts;
    for (const auto& c : clips) {
        ASSERT_EQ(transcribe_run(m_.session, c.data(), int(c.size()), &p), TRANSCRIBE_STATUS_OK);
        single.push_back(ids_of(m_.session->tokens));
        texts.push_back(transcribe_full_text(m_.session));
        EXPECT_FALSE(single.back().empty());
    }
    // Unequal lengths take the masked path; equal lengths the unmasked one.
    for (const bool equal : {false, true}) {
        std::vector<const float*> ptrs;
        std::vector<int> counts;
        for (size_t i = 0; i < clips.size(); ++i) {
            // In the equal pass, every slot uses clip 0, so the batch holds three identical
            // lengths.
            const size_t use = equal ? 0 : i;
            ptrs.push_back(clips[use].data());
            counts.push_back(int(clips[use].size()));
        }
        // Old result sets are cleared, so the size check counts only this batch.
        m_.session->result_sets.clear();
        ASSERT_EQ(m_.model->arch->run_batch(m_.session, ptrs.data(), counts.data(), int(ptrs.size()), &p),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(m_.session->result_sets.size(), clips.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            const auto& r = m_.session->result_sets[i];
            const size_t use = equal ? 0 : i;
            EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OK);
            EXPECT_EQ(ids_of(r.tokens), single[use]) << "utterance " << i << (equal ? " (equal)" : "");
            EXPECT_EQ(r.text, texts[use]);
            ASSERT_EQ(r.segments.size(), 1u);
            // The lengths are exact multiples of 16, so the end is just samples / 16: 1000, 1600
            // and 700 ms, with no rounding.
            EXPECT_EQ(r.segments[0].t1_ms, counts[i] / 16);
        }
    }
}

// A slot with a null pointer gets its own invalid-argument status and no tokens, while the slots
// around it still decode. The last slot must match the single run of the same clip.
TEST_F(SenseVoiceRandom, BatchWithAMissingUtteranceRunsSerially) {
    const std::vector<float> a = noise(16000, 21), b = noise(12000, 22);
    ASSERT_EQ(transcribe_run(m_.session, b.data(), int(b.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<int> b_ids = ids_of(m_.session->tokens);
    const float* ptrs[] = {a.data(), nullptr, b.data()};
    const int counts[] = {int(a.size()), 100, int(b.size())};
    m_.session->result_sets.clear();
    ASSERT_EQ(m_.model->arch->run_batch(m_.session, ptrs, counts, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(m_.session->result_sets.size(), 3u);
    EXPECT_EQ(m_.session->result_sets[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(m_.session->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(m_.session->result_sets[1].tokens.empty());
    EXPECT_EQ(ids_of(m_.session->result_sets[2].tokens), b_ids);
}

} // namespace
