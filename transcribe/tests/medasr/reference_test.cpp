// The front end and every encoder stage against a PyTorch reference computed in the same run
// from the same model files and this run's own dumps; one reference process for every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/medasr/medasr_model.h"
#include "medasr_fixture.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace medasr_test;
namespace fs = std::filesystem;

// Dumping is read once per process: switch it on before any test runs, also outside ctest.
const bool g_dumping = ::setenv("TRANSCRIBE_DUMP_DIR", (std::string(MEDASR_WORK_DIR) + "/dumps").c_str(), 0) == 0;

struct Case {
    const char* name;
    std::vector<std::string> tool_args;
    const char* no_flash; // TRANSCRIBE_NO_FLASH, or null
    double tol;           // largest difference allowed, relative to each stage's scale
};

TEST(MedasrReference, EncoderStagesAndTokens) {
    ASSERT_TRUE(g_dumping);
    const std::string dumps = std::getenv("TRANSCRIBE_DUMP_DIR");
    const Case cases[] = {
        {"f32_flash", {"--seed", "31"}, nullptr, 1e-4},
        {"f32_softmax", {"--seed", "32", "--layers", "3"}, "1", 1e-4},
        {"f32_even_kernel", {"--seed", "33", "--conv-kernel", "4"}, nullptr, 1e-4},
        {"f16", {"--seed", "34", "--f16"}, nullptr, 2e-2},
    };
    fs::create_directories(MEDASR_WORK_DIR); // the reference binary may run before the family's other tests
    std::ofstream jobs(std::string(MEDASR_WORK_DIR) + "/jobs.txt");
    for (const Case& c : cases) {
        const std::string model = make_model(std::string("ref_") + c.name, c.tool_args);
        ASSERT_FALSE(model.empty());
        fs::remove_all(dumps);
        fs::create_directories(dumps);
        const std::vector<float> a = audio(14000, 40);
        {
            transcribe::testkit::ScopedEnv env("TRANSCRIBE_NO_FLASH", c.no_flash);
            Loaded l;
            ASSERT_EQ(load(model, l), TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
            const std::string out = std::string(MEDASR_WORK_DIR) + "/" + c.name;
            fs::remove_all(out);
            fs::rename(dumps, out);
            transcribe::testkit::write_f32_file(out + "/audio.f32", a);
            std::ofstream tokens(out + "/tokens.txt");
            for (const auto& t : l.session->tokens) tokens << t.id << " " << t.t0_ms << "\n";
            jobs << model << " " << out << " " << c.tol << "\n";
        }
    }
    jobs.close();
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(MEDASR_TEST_DIR) + "/reference_medasr.py",
                                                 {std::string(MEDASR_WORK_DIR) + "/jobs.txt"}),
              0);
}

} // namespace
