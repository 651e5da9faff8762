// With the repetition guard on (its own process: the switch is read once): a decode that starts
// looping stops with status 19 and keeps its text, in single and batched runs.
#include <cstdio>

#include <gtest/gtest.h>

#include "arch/arch.h"
#include "harness.h"

namespace {

using namespace streaming_test;

TEST(StreamingGuard, LoopingDecodeStopsWithRepetitionStatus) {
    // The guard needs a tail of 64 equal tokens: long frames give a budget of 148 tokens.
    TinyConfig cfg;
    cfg.frame_len = 640;
    cfg.max_positions = 192;
    cfg.self_predicting = true;
    const std::string path = write_model_file(cfg, "streaming_guard");
    const std::vector<float> audio = tiny_audio(640 * 480, 61); // 120 encoder frames
    Loaded l(path);
    EXPECT_EQ(l.run(audio), TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(l.ss().repetition_stopped);
    EXPECT_TRUE(l.ss().has_result);
    EXPECT_FALSE(l.text().empty());

    l.sm().plan.kind = transcribe::BackendKind::gpu;
    const float* ptrs[] = {audio.data(), audio.data()};
    const int counts[] = {int(audio.size()), int(audio.size())};
    ASSERT_EQ(l.model->arch->run_batch(l.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.ss().result_sets.size(), 2u);
    for (const auto& r : l.ss().result_sets) {
        EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_REPETITION);
        EXPECT_EQ(r.text, l.text());
    }
    std::remove(path.c_str());
}

} // namespace
