// The encoder, BPE draft, projector and one-pass language model against a PyTorch reference
// computed in the same run; one reference process for every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/model.h"
#include "fixture.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace granite_nar_test;
namespace fs = std::filesystem;

// Dumping is read once per process: switch it on before any test runs.
const bool g_dumping =
    ::setenv("TRANSCRIBE_DUMP_DIR", (std::string(GRANITE_NAR_WORK_DIR) + "/dumps").c_str(), 0) == 0;

TEST(GraniteNarReference, EncoderDraftProjectorAndLanguageModel) {
    ASSERT_TRUE(g_dumping);
    const std::string dumps = std::getenv("TRANSCRIBE_DUMP_DIR");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* no_flash;
        int samples;
        double tol;
    };
    const Case cases[] = {
        {"flash", {"--seed", "3"}, nullptr, 16000, 1e-4},
        {"softmax", {"--seed", "4"}, "1", 11000, 1e-4},
        {"f16", {"--seed", "5", "--f16"}, nullptr, 9000, 3e-3},
    };
    fs::create_directories(GRANITE_NAR_WORK_DIR); // the reference binary may run before the family's other tests
    std::ofstream jobs(std::string(GRANITE_NAR_WORK_DIR) + "/jobs.txt");
    for (const Case& c : cases) {
        const std::string model = make_model(std::string("ref_") + c.name, c.args);
        ASSERT_FALSE(model.empty());
        fs::remove_all(dumps);
        fs::create_directories(dumps);
        transcribe::testkit::ScopedEnv env("TRANSCRIBE_NO_FLASH", c.no_flash);
        transcribe::testkit::TinySession l;
        ASSERT_EQ(l.load(model, 1), TRANSCRIBE_STATUS_OK);
        const std::vector<float> a = audio(c.samples, 8);
        ASSERT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const std::string out = std::string(GRANITE_NAR_WORK_DIR) + "/" + c.name;
        fs::remove_all(out);
        fs::rename(dumps, out);
        std::ofstream(out + "/raw_text.bin", std::ios::binary) << l.session->raw_text;
        jobs << model << " " << out << " " << c.tol << "\n";
    }
    jobs.close();
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(GRANITE_NAR_TEST_DIR) + "/reference_granite_nar.py",
                                                 {std::string(GRANITE_NAR_WORK_DIR) + "/jobs.txt"}),
              0);
}

} // namespace
