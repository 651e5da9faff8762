// With the repetition guard on (read once per process, hence its own binary): a looping answer
// stops early with status 19 and the result kept, in the single and the batched run.
#include <gtest/gtest.h>

#include <cstdio>

#include "qwen3_fixture.h"

namespace {

using namespace qwen3_test;
using nlohmann::json;

TEST(Qwen3AsrGuard, LoopStopsOnRepetition) {
    const std::string path = write_model(json{{"plant", {{"first", 72}, {"loop", 73}}}}, "qwen3_guard");
    Loaded l(path);
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = test_audio(16000, 1);
    ASSERT_EQ(l.run(audio), TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(l.s().repetition_stopped);
    EXPECT_TRUE(l.s().has_result);
    EXPECT_LT(l.s().raw_text.size(), 256u);
    const float* samples[] = {audio.data(), audio.data()};
    const int counts[] = {16000, 12000};
    ASSERT_EQ(transcribe::qwen3_asr::run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    for (const auto& r : l.s().result_sets) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    std::remove(path.c_str());
}

} // namespace
