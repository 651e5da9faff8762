// With the repetition guard on (its own binary): a looping transcript stops with status 19.
#include <gtest/gtest.h>

#include <cstdio>

#include "moss_test_support.h"

namespace {

using namespace moss_test;
using nlohmann::json;

TEST(MossGuard, LoopStopsOnRepetition) {
    // The planted recipe forces token 72 first and then 73 over and over, which is the loop the
    // guard must stop.
    const std::string path = write_moss({json{{"plant", {{"first", 72}, {"loop", 73}}}}}, "moss_guard")[0];
    Loaded l(path);
    ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = test_audio(16000, 1);
    // The guard ends the run with the repetition status but still keeps the text produced so far
    // as a result.
    ASSERT_EQ(l.run(audio), TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(session_of(l).repetition_stopped);
    EXPECT_TRUE(session_of(l).has_result);
    const float* samples[] = {audio.data(), audio.data()};
    const int counts[] = {16000, 12000};
    // The batch call itself succeeds. Each of the two recordings, including the shorter
    // 12000-sample one, carries its own repetition status.
    ASSERT_EQ(transcribe::moss::run_batch(l.session, samples, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    for (const auto& r : session_of(l).result_sets) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    std::remove(path.c_str());
}

} // namespace
