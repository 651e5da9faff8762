// The encoder, Q-Former and language model against a PyTorch reference computed in the same
// run; one reference process for every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/granite/granite_model.h"
#include "fixture.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace granite_test;
namespace fs = std::filesystem;
namespace gs = transcribe::granite;

// Dumping is read once per process: switch it on before any test runs.
const bool g_dumping = ::setenv("TRANSCRIBE_DUMP_DIR", (std::string(GRANITE_WORK_DIR) + "/dumps").c_str(), 0) == 0;

TEST(GraniteReference, EncoderProjectorLanguageModelAndTokens) {
    // setenv was called with overwrite 0, so a TRANSCRIBE_DUMP_DIR already in the environment is
    // kept; the directory is therefore read back rather than assumed.
    ASSERT_TRUE(g_dumping);
    const std::string dumps = std::getenv("TRANSCRIBE_DUMP_DIR");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* no_flash;
        int kv_type;
        int samples;
        double tol;
    };
    // no_flash "1" turns flash attention off for that case. The tolerance loosens as precision
    // drops: 1e-4 for the f32 cache, 2e-3 for the f16 cache, and 3e-2 for f16 weights.
    const Case cases[] = {
        {"roles_flash", {"--seed", "3"}, nullptr, TRANSCRIBE_KV_F32, 16000, 1e-4},
        {"plain_softmax", {"--seed", "4", "--plain-format"}, "1", TRANSCRIBE_KV_F32, 11000, 1e-4},
        {"f16_cache", {"--seed", "5"}, nullptr, TRANSCRIBE_KV_F16, 12000, 2e-3},
        {"f16", {"--seed", "6", "--f16"}, nullptr, TRANSCRIBE_KV_AUTO, 9000, 3e-2},
    };
    fs::create_directories(GRANITE_WORK_DIR); // the reference binary may run before the family's other tests
    // jobs.txt gets one line per case: model path, output directory and tolerance.
    std::ofstream jobs(std::string(GRANITE_WORK_DIR) + "/jobs.txt");
    for (const Case& c : cases) {
        const std::string model = make_model(std::string("ref_") + c.name, c.args);
        ASSERT_FALSE(model.empty());
        // The dump directory is emptied before each run, so each case's output holds only its own
        // dumps.
        fs::remove_all(dumps);
        fs::create_directories(dumps);
        // TRANSCRIBE_NO_FLASH takes the case's value only while env is in scope, which covers both
        // the load and the run.
        transcribe::testkit::ScopedEnv env("TRANSCRIBE_NO_FLASH", c.no_flash);
        transcribe::testkit::TinySession l;
        ASSERT_EQ(l.load(model, 1, 0, c.kv_type), TRANSCRIBE_STATUS_OK);
        const std::vector<float> a = audio(c.samples, 8);
        const transcribe_status st = transcribe_run(l.session, a.data(), int(a.size()), nullptr);
        // Random weights may end the run by the budget or by repetition, and the dumps are still
        // wanted in either case.
        ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
            << st;
        const std::string out = std::string(GRANITE_WORK_DIR) + "/" + c.name;
        fs::remove_all(out);
        // Renaming moves this case's dumps into its own directory before the next case clears the
        // dump directory.
        fs::rename(dumps, out);
        const auto& m = static_cast<const gs::GraniteModel&>(*l.model);
        std::vector<int32_t> prefix, suffix;
        // Null params and a 1000-token budget rebuild the same default prompt the run used, so the
        // reference can replay it.
        ASSERT_EQ(gs::build_granite_affixes(m, nullptr, 1000, prefix, suffix, nullptr), TRANSCRIBE_STATUS_OK);
        const int n_audio = static_cast<const gs::GraniteSession*>(l.session)->n_audio_tokens;
        std::ofstream ids(out + "/prompt.txt");
        // prompt.txt holds the prefix length and the audio token count, then the prefix ids, one 0
        // for each audio position, and the suffix ids.
        ids << prefix.size() << " " << n_audio;
        for (int32_t id : prefix) ids << " " << id;
        for (int i = 0; i < n_audio; ++i) ids << " 0";
        for (int32_t id : suffix) ids << " " << id;
        // The decoded text is written as raw bytes so the reference can compare it exactly.
        std::ofstream(out + "/raw_text.bin", std::ios::binary) << l.session->raw_text;
        jobs << model << " " << out << " " << c.tol << "\n";
    }
    jobs.close();
    // A single Python process checks every job listed in jobs.txt and must exit with 0.
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(GRANITE_TEST_DIR) + "/reference_granite.py",
                                                 {std::string(GRANITE_WORK_DIR) + "/jobs.txt"}),
              0);
}

} // namespace
