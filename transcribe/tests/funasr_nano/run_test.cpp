// Runs through the C interface on planted models: end of stream, repetition stops, context
// limits, aborts between steps, and batches.
#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/funasr_nano/funasr_model.h"
#include "funasr_fixture.h"
#include "log_capture.h"

namespace {

using namespace funasr_test;

// Character code of 'q', used as a token id to plant; the repetition tests expect the text "q"
// from a model planted with it.
constexpr int32_t k_letter_q = 'q';

// Builds a tiny model whose recipe plants the given token and returns its path; the token number
// goes into the stem, so each planted token gets its own file.
std::string planted(int token) {
    ModelRecipe recipe;
    recipe.plant_token = token;
    return make_model("plant_" + std::to_string(token), recipe);
}

TEST(FunAsrNanoRun, EndOfStreamFirstGivesAnEmptyTranscript) {
    Loaded m;
    ASSERT_EQ(load(planted(k_im_end), m), TRANSCRIBE_STATUS_OK);
    // 16008 samples at 16 samples per millisecond is 1000.5 ms, so the segment end checked below
    // is 1000.
    const std::vector<float> audio = noise(16008, 1);
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), "");
    EXPECT_TRUE(m.session->has_result);
    ASSERT_EQ(m.session->segments.size(), 1u);
    EXPECT_EQ(m.session->segments[0].t1_ms, 1000); // integer division
    EXPECT_TRUE(m.session->tokens.empty());
    // The session is reused after a good run, and a 100-sample clip is still refused with
    // INVALID_ARGUMENT instead of giving a result.
    const std::vector<float> tiny = noise(100, 2);
    EXPECT_EQ(transcribe_run(m.session, tiny.data(), int(tiny.size()), nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(FunAsrNanoRun, RepeatingOutputStopsWithBothFlags) {
    Loaded m;
    ASSERT_EQ(load(planted(k_letter_q), m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 3);
    // Capture starts before the run, so the repetition message logged during it can be checked.
    transcribe::testkit::LogCapture log;
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(m.session->truncated);
    EXPECT_TRUE(m.session->repetition_stopped);
    // The expected text is a single "q": the repeated block is 1 token long, as the log line below
    // names.
    EXPECT_EQ(std::string(transcribe_full_text(m.session)), "q");
    EXPECT_TRUE(log.contains("funasr_nano run: output began repeating a 1-token block")) << log.all();
}

// Counts abort polls across the test; abort_on_sixth returns false on its first five calls and
// true from the sixth.
int g_calls = 0;
bool abort_on_sixth(void*) { return ++g_calls >= 6; }

TEST(FunAsrNanoRun, AbortIsAskedBetweenSteps) {
    Loaded m;
    ASSERT_EQ(load(planted(k_letter_q), m), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 4);
    // g_calls is global, so it is reset before the callback is installed.
    g_calls = 0;
    m.session->abort_callback = abort_on_sixth;
    // Calls the architecture's run directly; exactly 6 polls are expected, so the run must stop at
    // the first true answer without asking again.
    EXPECT_EQ(m.model->arch->run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(m.session->aborted);
    EXPECT_EQ(g_calls, 6);
}

TEST(FunAsrNanoRun, PromptThatLeavesNoRoomIsRefused) {
    Loaded m;
    // The last argument gives a 300-token context, as the expected log line shows; one second of
    // audio with the prompt then leaves no room, and the run is refused as too long.
    ASSERT_EQ(load(planted(k_im_end), m, 1, 300), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000, 5);
    transcribe::testkit::LogCapture log;
    EXPECT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("leave no room for output within the 300-token context")) << log.all();
}

// The planted model states 279 s. In a batch, audio beyond it is refused before its features
// are computed, and the other utterance still runs.
TEST(FunAsrNanoRun, BatchedAudioBeyondTheStatedMaximumIsRefusedBeforeComputing) {
    Loaded m;
    ASSERT_EQ(load(planted(k_im_end), m), TRANSCRIBE_STATUS_OK);
    // The stated limit is 279040 ms, which the log line below prints as 279.0 s.
    ASSERT_EQ(m.model->caps.max_audio_ms, 279040);
    // far holds 16000 * 280 = 4480000 samples of a constant 0.1, which is 280 s and so beyond the
    // limit.
    const std::vector<float> one = noise(16000, 10), far(size_t(16000) * 280, 0.1f);
    const float* ptrs[] = {one.data(), far.data()};
    const int counts[] = {int(one.size()), int(far.size())};
    transcribe::testkit::LogCapture log;
    // The batch call itself returns OK; each utterance's own outcome is in its result set.
    ASSERT_EQ(m.model->arch->run_batch(m.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(m.session->result_sets.size(), 2u);
    EXPECT_EQ(m.session->result_sets[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(m.session->result_sets[1].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("funasr_nano run_batch: utterance 1 input too long \xE2\x80\x94 280.0 s of audio exceed "
                             "the 279.0 s the model supports"))
        << log.all();
}

// Several utterances decode together; each gets what its single run gives, and an utterance
// without usable audio only its status.
TEST(FunAsrNanoRun, BatchesEqualSingleRuns) {
    const std::vector<float> a = noise(16000, 6), b = noise(27000, 7), c = noise(100, 8);
    // Runs once with a model that ends at once and once with one that repeats, so both outcomes
    // are compared.
    for (const int token : {int(k_im_end), int(k_letter_q)}) {
        Loaded m;
        ASSERT_EQ(load(planted(token), m), TRANSCRIBE_STATUS_OK);
        std::vector<std::string> texts;
        std::vector<transcribe_status> statuses;
        for (const auto* clip : {&a, &b}) {
            // Single runs give the reference status and text for a and b.
            statuses.push_back(m.model->arch->run(m.session, clip->data(), int(clip->size()), nullptr));
            texts.push_back(m.session->text);
        }
        // The fourth entry is a null pointer with a nonzero count; like the 100-sample clip c, it
        // gets INVALID_ARGUMENT.
        const float* ptrs[] = {a.data(), b.data(), c.data(), nullptr};
        const int counts[] = {int(a.size()), int(b.size()), int(c.size()), 5};
        m.session->result_sets.clear();
        ASSERT_EQ(m.model->arch->run_batch(m.session, ptrs, counts, 4, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(m.session->result_sets.size(), 4u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(m.session->result_sets[i].status, statuses[i]) << token << " " << i;
            EXPECT_EQ(m.session->result_sets[i].text, texts[i]) << token << " " << i;
            ASSERT_EQ(m.session->result_sets[i].segments.size(), 1u);
            // The segment end is samples / 16 in whole milliseconds: 16000 gives 1000 and 27000
            // gives 1687.
            EXPECT_EQ(m.session->result_sets[i].segments[0].t1_ms, counts[i] / 16);
        }
        EXPECT_EQ(m.session->result_sets[2].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(m.session->result_sets[2].has_result);
        EXPECT_EQ(m.session->result_sets[3].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        // After the batch, the session's truncated flag is set only for the repeating 'q' model.
        EXPECT_EQ(m.session->truncated, token == k_letter_q);
    }
}

// A model without flash attention in its session runs a batch one utterance at a time.
TEST(FunAsrNanoRun, BatchWithoutFlashRunsSerially) {
    Loaded m;
    ASSERT_EQ(load(planted(k_im_end), m), TRANSCRIBE_STATUS_OK);
    // Turning flash_dec off on this FunAsrNanoSession selects the one-at-a-time path.
    dynamic_cast<transcribe::funasr_nano::FunAsrNanoSession*>(m.session)->flash_dec = false;
    const std::vector<float> a = noise(16000, 9);
    const float* ptrs[] = {a.data(), a.data()};
    // Both entries share the same samples, but the second is given only 100 of them, so only it
    // fails.
    const int counts[] = {int(a.size()), 100};
    ASSERT_EQ(m.model->arch->run_batch(m.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(m.session->result_sets.size(), 2u);
    EXPECT_EQ(m.session->result_sets[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(m.session->result_sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

} // namespace
