// With dumps on (their own process: the directory is read once), runs write the encoder and
// first-step decoder stages, and batched runs go through the serial path.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "arch/arch.h"
#include "arch/moonshine/moonshine_model.h"
#include "moonshine_fixture.h"
#include "reference.h"
#include "transcribe.h"

namespace {

namespace tk = transcribe::testkit;

TEST(MoonshineDump, RunWritesItsStages) {
    std::filesystem::create_directories(MOONSHINE_DUMP_DIR);
    moonshine_test::TinyConfig cfg;
    cfg.max_positions = 24; // reaches the step at position 20
    const std::string path = moonshine_test::write_model_file(cfg, "moonshine_dump");
    moonshine_test::LoadedBase l(path);
    ASSERT_NE(l.session, nullptr);
    transcribe_model* model = l.model;
    transcribe_session* session = l.session;
    // Dumps need the per-token loop even where the step graph would be used.
    static_cast<transcribe::moonshine::MoonshineModel*>(model)->plan.kind = transcribe::BackendKind::gpu;
    const std::vector<float> audio = moonshine_test::tiny_audio(400, 71);
    const transcribe_status st = transcribe_run(session, audio.data(), int(audio.size()), nullptr);
    EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    const auto& s = *static_cast<transcribe::moonshine::MoonshineSession*>(session);
    const std::string dir = MOONSHINE_DUMP_DIR;
    EXPECT_EQ(tk::read_f32_file(dir + "/enc.final.f32"), s.enc_host);
    EXPECT_EQ(tk::read_f32_file(dir + "/enc.audio.in.f32"), audio);
    for (const char* name : {"enc.conv1.out", "enc.groupnorm.out", "enc.conv3.out", "enc.block.1.out",
                             "dec.token_emb", "dec.block.0.out", "dec.out_before_head"})
        EXPECT_EQ(tk::read_f32_file(dir + "/" + name + ".f32").size() % size_t(cfg.d), 0u) << name;
    EXPECT_EQ(tk::read_f32_file(dir + "/dec.logits.f32").size(), size_t(cfg.vocab));
    if (s.truncated) {
        EXPECT_EQ(tk::read_f32_file(dir + "/dec.logits_raw.gen20.f32").size(), size_t(cfg.vocab));
    }

    // A batch under dumps runs one utterance after another, as single runs.
    const float* ptrs[] = {audio.data(), audio.data()};
    const int counts[] = {400, 400};
    ASSERT_EQ(model->arch->run_batch(session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s.result_sets.size(), 2u);
    EXPECT_EQ(s.result_sets[0].text, s.result_sets[1].text);
    EXPECT_EQ(s.kv.n_batch, 1);
    std::remove(path.c_str());
}

} // namespace
