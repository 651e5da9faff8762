// The encoder, the decoder's prompt pass and greedy decoding against a PyTorch reference
// computed in the same run from the same model file and the run's own dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/whisper/whisper_model.h"
#include "reference.h"
#include "scratch_dir.h"
#include "whisper_fixture.h"

namespace {

using namespace whisper_test;
namespace fs = std::filesystem;

const std::string k_dump_dir = transcribe::testkit::scratch_dir() + "/dumps";
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0;
}();

void check_against_reference(const ModelRecipe& recipe, const char* stem, int kv_type, double tolerance) {
    ASSERT_TRUE(g_dump_dir_set);
    const ModelFiles f = make_model(stem, recipe);
    ASSERT_FALSE(f.gguf.empty());
    Loaded m;
    ASSERT_EQ(load(f.gguf, m, kv_type), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(12000, 5, 0.5f);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    p.language = "en";
    p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
    const std::string tokens_path = k_dump_dir + "/" + stem + ".tokens";
    {
        const auto* s = dynamic_cast<const transcribe::whisper::WhisperSession*>(m.session);
        ASSERT_NE(s, nullptr);
        std::ofstream out(tokens_path);
        for (int32_t t : s->last_generated) out << t << "\n";
    }
    const int rc = transcribe::testkit::run_reference(
        std::string(WHISPER_TEST_DIR) + "/reference_whisper.py",
        {"--model", f.gguf, "--dumps", k_dump_dir, "--tokens", tokens_path, "--prompt",
         std::to_string(k_sot) + "," + std::to_string(k_en) + "," + std::to_string(k_transcribe) + "," +
             std::to_string(k_notimestamps),
         "--tol", std::to_string(tolerance)});
    EXPECT_EQ(rc, 0);
}

ModelRecipe recipe_with_seed(int seed) {
    ModelRecipe recipe;
    recipe.seed = seed;
    recipe.text_ctx = 96;
    return recipe;
}

TEST(WhisperReference, F32WeightsAndCache) {
    check_against_reference(recipe_with_seed(21), "ref_f32", TRANSCRIBE_KV_F32, 2e-3);
}

TEST(WhisperReference, F16WeightsAndCache) {
    ModelRecipe recipe = recipe_with_seed(22);
    recipe.f16 = true;
    check_against_reference(recipe, "ref_f16", TRANSCRIBE_KV_F16, 3e-2);
}

TEST(WhisperReference, FullWindowEncoderOnBlockedAttention) {
    // 1500 encoder frames: long enough for the blocked attention kernel where the CPU has it. The
    // random model's attention is nearly uniform, so only a tight tolerance sees its faults (a
    // 5 % error in the score scale moves the blocks by 1e-3, F32 rounding by 3e-7).
    ModelRecipe recipe = recipe_with_seed(24);
    recipe.short_window = false;
    check_against_reference(recipe, "ref_full_window", TRANSCRIBE_KV_F32, 2e-5);
}

TEST(WhisperReference, WithoutFlashAttention) {
    // Sessions read the switch when they are made.
    ASSERT_EQ(::setenv("TRANSCRIBE_NO_FLASH", "1", 1), 0);
    check_against_reference(recipe_with_seed(23), "ref_noflash", TRANSCRIBE_KV_F32, 2e-3);
    ::unsetenv("TRANSCRIBE_NO_FLASH");
}

} // namespace
