// With the repetition guard on (its own process: the switch is read once): a decode that starts
// looping stops with status 19 and keeps its text, in single and batched runs.
#include <cstdio>

#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/moonshine/moonshine_model.h"
#include "moonshine_fixture.h"
#include "transcribe.h"

namespace {

using moonshine_test::TinyConfig;

TEST(MoonshineGuard, LoopingDecodeStopsWithRepetitionStatus) {
    TinyConfig cfg;
    cfg.max_positions = 192; // the guard needs a tail of 64 equal tokens
    const std::string path = moonshine_test::write_model_file(cfg, "moonshine_guard");
    // This model settles on one token for this audio (seen without the guard: "cxyyvvvvv...").
    const std::vector<float> audio = moonshine_test::tiny_audio(400, 21);
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    for (bool batched : {false, true}) {
        transcribe_session* session = nullptr;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 2;
        ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
        auto& s = *static_cast<transcribe::moonshine::MoonshineSession*>(session);
        if (!batched) {
            EXPECT_EQ(transcribe_run(session, audio.data(), int(audio.size()), nullptr),
                      TRANSCRIBE_STATUS_OUTPUT_REPETITION);
            EXPECT_TRUE(s.repetition_stopped);
            EXPECT_TRUE(s.truncated);
            EXPECT_TRUE(s.has_result);
            EXPECT_FALSE(std::string(transcribe_full_text(session)).empty());
        } else {
            static_cast<transcribe::moonshine::MoonshineModel*>(model)->plan.kind = transcribe::BackendKind::gpu;
            const float* ptrs[] = {audio.data(), audio.data()};
            const int counts[] = {400, 400};
            ASSERT_EQ(model->arch->run_batch(session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(s.result_sets.size(), 2u);
            for (const auto& r : s.result_sets) {
                EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_REPETITION);
                EXPECT_TRUE(r.has_result);
            }
            EXPECT_TRUE(s.truncated);
        }
        transcribe_session_free(session);
    }
    transcribe_model_free(model);
    std::remove(path.c_str());
}

} // namespace
