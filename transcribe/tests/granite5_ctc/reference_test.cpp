// Log-mel, delta and stacked features against numpy, and every encoder stage and the tokens
// against a PyTorch reference; one reference process for every case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/model.h"
#include "fixture.h"
#include "reference.h"

namespace {

using namespace g5_test;
namespace fs = std::filesystem;

// Dumping is read once per process: switch it on before any test runs.
const bool g_dumping = ::setenv("TRANSCRIBE_DUMP_DIR", (std::string(G5_WORK_DIR) + "/dumps").c_str(), 0) == 0;

TEST(Granite5Reference, FeaturesEncoderStagesAndTokens) {
    ASSERT_TRUE(g_dumping);
    const std::string dumps = std::getenv("TRANSCRIBE_DUMP_DIR");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int samples; // 3 hops + 1 sample: no extension; 3 hops: one zero sample appended
        double tol;
    };
    const Case cases[] = {
        {"f32_deltas", {"--seed", "5"}, 16000, 1e-4},
        {"f32_plain_stack", {"--seed", "6", "--no-deltas"}, 160 * 41, 1e-4},
        {"f32_odd_frames", {"--seed", "7"}, 160 * 46 + 1, 1e-4},
        {"f16", {"--seed", "8", "--f16"}, 12000, 2e-2},
    };
    fs::create_directories(G5_WORK_DIR); // the reference binary may run before the family's other tests
    std::ofstream jobs(std::string(G5_WORK_DIR) + "/jobs.txt");
    for (const Case& c : cases) {
        const std::string model = make_model(std::string("ref_") + c.name, c.args);
        ASSERT_FALSE(model.empty());
        fs::remove_all(dumps);
        fs::create_directories(dumps);
        const std::vector<float> a = audio(c.samples, 9);
        transcribe::testkit::TinySession l;
        ASSERT_EQ(l.load(model), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_run(l.session, a.data(), int(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const std::string out = std::string(G5_WORK_DIR) + "/" + c.name;
        fs::remove_all(out);
        fs::rename(dumps, out);
        transcribe::testkit::write_f32_file(out + "/audio.f32", a);
        std::ofstream tokens(out + "/tokens.txt");
        for (const auto& t : l.session->tokens) tokens << t.id << " " << t.confidence << "\n";
        jobs << model << " " << out << " " << c.tol << "\n";
    }
    jobs.close();
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(G5_TEST_DIR) + "/reference_granite5.py",
                                                 {std::string(G5_WORK_DIR) + "/jobs.txt"}),
              0);
}

} // namespace
