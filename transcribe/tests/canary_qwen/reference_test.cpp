// The encoder, projection and language model against a PyTorch reference computed in the same
// run from the same model files and each run's own dumps (one Python process for all cases).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "canary_qwen_fixture.h"
#include "random_weights.h"
#include "reference.h"
#include "scratch_dir.h"

namespace {

using namespace canary_qwen_test;
namespace fs = std::filesystem;

const std::string k_dump_dir = transcribe::testkit::scratch_dir() + "/dumps";
// Random weights soon repeat themselves; without the guard every run decodes to its budget,
// so the eighth step's logits are checked too.
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0 &&
           ::setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1) == 0;
}();

struct Case {
    const char* name;
    int seed;
    const char* matrix;
    int kv_type;
    bool flash;
    double tol;
};

void write_ids(const std::string& path, const std::vector<int32_t>& ids) {
    std::ofstream out(path);
    for (int32_t t : ids) out << t << "\n";
}

void run_case(const Case& c, std::vector<std::string>& args) {
    ModelRecipe recipe;
    recipe.seed = c.seed;
    recipe.matrix = c.matrix;
    const std::string path = make_model(std::string("ref_") + c.name, recipe);
    ASSERT_FALSE(path.empty());
    if (!c.flash) {
        ASSERT_EQ(::setenv("TRANSCRIBE_NO_FLASH", "1", 1), 0);
    }
    Loaded l;
    const transcribe_status loaded = load(path, l, c.kv_type);
    ::unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(loaded, TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = transcribe::testkit::random_uniform(12000, 5, -0.3f, 0.3f);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    const transcribe_status st = transcribe_run(l.session, audio.data(), int(audio.size()), &p);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << st;
    const fs::path folder = fs::path(transcribe::testkit::scratch_dir()) / c.name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::copy(e.path(), folder / e.path().filename());
    const auto& m = *static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(l.model);
    const auto& s = *static_cast<const transcribe::canary_qwen::CanaryQwenSession*>(l.session);
    std::vector<int32_t> prompt = m.prompt_prefix;
    prompt.insert(prompt.end(), s.audio_emb.size() / size_t(m.hparams.dec_hidden), m.hparams.audio_locator_id);
    prompt.insert(prompt.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
    write_ids((folder / "prompt.txt").string(), prompt);
    write_ids((folder / "tokens.txt").string(), s.last_tokens);
    if (!args.empty()) args.push_back("--");
    args.insert(args.end(), {folder.string(), "model=" + path, "tol=" + std::to_string(c.tol)});
}

TEST(CanaryQwenReference, EncoderProjectionAndLanguageModel) {
    ASSERT_TRUE(g_dump_dir_set);
    const Case cases[] = {
        // F32 is tight enough to tell the encoder's plain attention from flash attention, whose
        // keys and values go through half precision (about 4e-4 of a block's scale).
        {"f32", 21, "f32", TRANSCRIBE_KV_F32, true, 1e-4},
        {"f32_plain", 22, "f32", TRANSCRIBE_KV_F32, false, 1e-4},
        {"f16", 23, "f16", TRANSCRIBE_KV_F16, true, 4e-2},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) {
        run_case(c, args);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(CANARY_QWEN_TEST_DIR) + "/reference_canary_qwen.py", args),
              0);
}

} // namespace
