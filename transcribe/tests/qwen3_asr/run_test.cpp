// Runs on planted and random models: end token first, loops stopped by the budget, an abort
// during decoding, too long input, and batches equal to serial runs.
#include <gtest/gtest.h>

#include <cstdio>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "log_capture.h"
#include "qwen3_fixture.h"

namespace {

using namespace qwen3_test;
using namespace transcribe::qwen3_asr;
using nlohmann::json;

// Models are written once per suite; the accessors below depend on the order of the recipes.
class Qwen3AsrRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The recipes are a plain random model, one planting "first" 256, one planting "first" 72
        // and "loop" 73, and one whose decoder has only 400 positions.
        paths_ = new std::vector<std::string>(write_models(
            {json::object(), json{{"plant", {{"first", 256}}}}, json{{"plant", {{"first", 72}, {"loop", 73}}}},
             json{{"set", {{"stt.qwen3_asr.decoder.max_position_embeddings", 400}}}}},
            "qwen3_run"));
    }
    static void TearDownTestSuite() {
        for (const std::string& p : *paths_) std::remove(p.c_str());
        delete paths_;
    }
    // Each accessor is an index into paths_ in recipe order, so reordering the recipes means
    // changing these.
    static const std::string& random_model() { return (*paths_)[0]; }
    static const std::string& ends_at_once() { return (*paths_)[1]; }
    static const std::string& loops() { return (*paths_)[2]; }
    static const std::string& short_context() { return (*paths_)[3]; }
    static std::vector<std::string>* paths_;
};
std::vector<std::string>* Qwen3AsrRun::paths_ = nullptr;

TEST_F(Qwen3AsrRun, EndTokenFirstGivesAnEmptyTranscriptOverTheWholeInput) {
    Loaded l(ends_at_once());
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.run(test_audio(8000, 1)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.s().text, "");
    EXPECT_EQ(l.s().detected_language, "");
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    // 8000 samples at 16 kHz are 0.5 s, so the single empty segment spans 0 to 500 ms.
    EXPECT_EQ(l.s().segments[0].t1_ms, 500);
    EXPECT_TRUE(l.s().has_result);
    EXPECT_FALSE(l.s().truncated);
}

TEST_F(Qwen3AsrRun, LoopEndsAtTheBudgetWithTheResultKept) {
    Loaded l(loops());
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    // The capture must exist before the run to catch the truncation message.
    transcribe::testkit::LogCapture log;
    ASSERT_EQ(l.run(test_audio(16000, 2)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at 256 tokens"));
    EXPECT_TRUE(l.s().truncated);
    EXPECT_TRUE(l.s().has_result);
    EXPECT_EQ(l.s().raw_text.substr(0, 3), "HII");
}

// The callback's void* carries no state here, so the count is global and each test resets it
// before use.
int g_calls = 0;
// Returns true from the third poll on.
bool abort_on_third(void*) { return ++g_calls >= 3; }

TEST_F(Qwen3AsrRun, AbortIsPolledDuringDecoding) {
    Loaded l(loops());
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    g_calls = 0;
    l.s().abort_callback = abort_on_third;
    EXPECT_EQ(l.run(test_audio(16000, 2)), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l.s().aborted);
    // An aborted run keeps no result.
    EXPECT_FALSE(l.s().has_result);
    EXPECT_GE(g_calls, 3);
}

TEST_F(Qwen3AsrRun, TooLongInputIsRefusedBeforeDecoding) {
    Loaded l(short_context());
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    transcribe::testkit::LogCapture log;
    // 400 positions leave 129 audio tokens: 10 s give 150.
    EXPECT_EQ(l.run(test_audio(160000, 4)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("qwen3_asr run: input too long"));
    EXPECT_FALSE(l.s().has_result);
    // The same session still accepts input that fits afterwards.
    EXPECT_EQ(l.run(test_audio(16000, 4)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
}

TEST_F(Qwen3AsrRun, ForcedLanguageOutsideTheTableIsRefused) {
    Loaded l(random_model());
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    // "tl" is not in the language table, so the run refuses it.
    p.language = "tl";
    EXPECT_EQ(l.run(test_audio(16000, 4), &p), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
}

// Serial runs use one session and the batch uses a fresh one. The batch's second entry (null
// samples, count 100) must fail alone while the others match their serial answers.
TEST_F(Qwen3AsrRun, BatchEqualsSerialRuns) {
    const std::vector<std::vector<float>> audio = {test_audio(16000, 5), test_audio(9000, 6), test_audio(24000, 7)};
    std::vector<std::string> serial;
    std::vector<transcribe_status> serial_status;
    {
        Loaded l(random_model());
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        for (const auto& a : audio) {
            serial_status.push_back(l.run(a));
            serial.push_back(l.s().raw_text);
        }
    }
    Loaded l(random_model());
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    const float* samples[] = {audio[0].data(), nullptr, audio[1].data(), audio[2].data()};
    const int counts[] = {int(audio[0].size()), 100, int(audio[1].size()), int(audio[2].size())};
    ASSERT_EQ(run_batch(l.session, samples, counts, 4, nullptr), TRANSCRIBE_STATUS_OK);
    const auto& sets = l.s().result_sets;
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Maps each batch index to its serial index, with -1 for the invalid entry.
    const int map[] = {0, -1, 1, 2};
    for (int i : {0, 2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sets[size_t(i)].status, serial_status[size_t(map[i])]);
        EXPECT_EQ(sets[size_t(i)].raw_text, serial[size_t(map[i])]);
        ASSERT_EQ(sets[size_t(i)].segments.size(), 1u);
    }
}

} // namespace

namespace {

TEST_F(Qwen3AsrRun, BatchStatusesPerUtterance) {
    const std::vector<float> one = test_audio(16000, 8), ten = test_audio(160000, 9);
    {
        Loaded l(loops());
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        const float* samples[] = {one.data(), one.data()};
        // Both entries read the same buffer; the second uses only its first half.
        const int counts[] = {16000, 8000};
        ASSERT_EQ(run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(l.s().result_sets.size(), 2u);
        for (const auto& r : l.s().result_sets) {
            EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
            EXPECT_EQ(r.raw_text.substr(0, 3), "HII");
        }
        EXPECT_TRUE(l.s().truncated);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = "tl";
        // Emptied first, so the check below sees only what this call appends.
        l.s().result_sets.clear();
        // An unsupported language fails the whole batch before any utterance's result is kept.
        EXPECT_EQ(run_batch(l.session, samples, counts, 2, &p), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(l.s().result_sets.empty());
    }
    Loaded l(short_context());
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    const float* samples[] = {ten.data(), one.data()};
    const int counts[] = {int(ten.size()), int(one.size())};
    ASSERT_EQ(run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.s().result_sets.size(), 2u);
    // The 10 s utterance is refused by itself, while the 1 s one in the same batch still gets a
    // result.
    EXPECT_EQ(l.s().result_sets[0].status, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(l.s().result_sets[1].has_result);
}

} // namespace
