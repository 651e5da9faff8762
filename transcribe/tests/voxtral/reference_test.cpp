// The encoder, projector and language model against a PyTorch reference computed in the same
// run from the same model files and each run's own dumps (one Python process for all cases).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/voxtral/prompts.h"
#include "arch/voxtral/voxtral_model.h"
#include "reference.h"
#include "voxtral_fixture.h"

namespace {

using namespace voxtral_test;
namespace fs = std::filesystem;

// At static initialisation, before any test runs, the dump folder is emptied, recreated and
// exported as TRANSCRIBE_DUMP_DIR. The test checks the recorded setenv result before relying on
// it.
const std::string k_dump_dir = std::string(VOXTRAL_WORK_DIR) + "/dumps";
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0;
}();

// seed and f16 shape the generated weights, kv_type and flash shape the run, and tol is handed to
// the Python comparison for this case.
struct Case {
    const char* name;
    int seed;
    bool f16;
    int kv_type;
    bool flash;
    double tol;
};

// One token id per line, in order.
void write_ids(const std::string& path, const std::vector<int32_t>& ids) {
    std::ofstream out(path);
    for (int32_t t : ids) out << t << "\n";
}

// One run with dumps; the dumps, the prompt and the generated tokens go to the case folder.
void run_case(const Case& c, std::vector<std::string>& args) {
    ModelRecipe recipe;
    recipe.seed = c.seed;
    recipe.f16 = c.f16;
    const std::string path = make_model(std::string("ref_") + c.name, recipe);
    ASSERT_FALSE(path.empty());
    // The variable is removed right after load, so later cases load with flash attention unless
    // they set it again.
    if (!c.flash) {
        ASSERT_EQ(::setenv("TRANSCRIBE_NO_FLASH", "1", 1), 0);
    }
    Loaded l;
    const transcribe_status loaded = load(path, l, c.kv_type);
    ::unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(loaded, TRANSCRIBE_STATUS_OK);
    // Two chunks, the second one padded.
    const std::vector<float> audio = noise(k_chunk_samples + k_chunk_samples / 2, 5);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    const transcribe_status st = transcribe_run(l.session, audio.data(), int(audio.size()), &p);
    // Truncation and repetition stops still leave dumps to compare, so they are accepted along
    // with OK.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << st;
    const fs::path folder = fs::path(VOXTRAL_WORK_DIR) / c.name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::copy(e.path(), folder / e.path().filename());
    const auto& m = *static_cast<const transcribe::voxtral::VoxtralModel*>(l.model);
    transcribe::voxtral::Prompt prompt;
    // The prompt is rebuilt with the same params and two chunks' worth of placeholders, so the
    // reference sees the ids the run used.
    ASSERT_EQ(transcribe::voxtral::build_prompt(m, &p, 2 * k_chunk_tokens, prompt), TRANSCRIBE_STATUS_OK);
    write_ids((folder / "prompt.txt").string(), prompt.ids);
    write_ids((folder / "tokens.txt").string(), static_cast<const transcribe::voxtral::VoxtralSession*>(l.session)->last_tokens);
    // Cases are separated by "--", and each gives its folder, model path and tolerance.
    if (!args.empty()) args.push_back("--");
    args.insert(args.end(), {folder.string(), "model=" + path, "tol=" + std::to_string(c.tol)});
}

// All cases run before a single Python process checks them all. A fatal failure in any case ends
// the test before the reference is called.
TEST(VoxtralReference, EncoderProjectorAndLanguageModel) {
    ASSERT_TRUE(g_dump_dir_set);
    const Case cases[] = {
        {"f32", 21, false, TRANSCRIBE_KV_F32, true, 1e-4},
        {"f32_plain", 22, false, TRANSCRIBE_KV_F32, false, 1e-4},
        {"f16", 23, true, TRANSCRIBE_KV_F16, true, 4e-2},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) {
        run_case(c, args);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(VOXTRAL_TEST_DIR) + "/reference_voxtral.py", args), 0);
}

} // namespace
