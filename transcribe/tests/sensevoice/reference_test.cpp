// The encoder against a PyTorch reference computed in the same run from the same model files
// and the runs' own dumps: F32 and F16 weights, short stacks, explicit and automatic queries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reference.h"
#include "sensevoice_fixture.h"

namespace {

using namespace sensevoice_test;
namespace fs = std::filesystem;

// Every run writes its dumps into this directory under the work dir, and each job's dumps are then
// moved out of it.
const std::string k_dump_dir = std::string(SENSEVOICE_WORK_DIR) + "/dumps";
// Runs during static initialization, before any test: it wipes and recreates the directory and
// exports TRANSCRIBE_DUMP_DIR. The test asserts that setenv succeeded.
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0;
}();

// One reference job: a model recipe, the run params, the query rows the script should use, and the
// tolerance it should compare with.
struct Job {
    const char* stem;
    ModelRecipe recipe;
    const char* language;
    int itn;
    int lid_row;
    int textnorm_row;
    double tolerance;
};

TEST(SenseVoiceReference, EncoderStagesMatch) {
    ASSERT_TRUE(g_dump_dir_set);
    ModelRecipe f32;
    f32.seed = 31;
    ModelRecipe f16;
    f16.seed = 32;
    f16.f16 = true;
    ModelRecipe shallow;
    shallow.seed = 33;
    shallow.sets = {"stt.sensevoice.encoder.n_blocks=2", "stt.sensevoice.encoder.tp_blocks=0"};
    // The rows follow the query mapping: "en" gives 4 and itn 1 gives 15, null gives 0 and itn 0
    // gives 14, "ko" gives 12 and itn 2 gives 14. F16 weights get the looser tolerance.
    const Job jobs[] = {
        {"ref_f32", f32, "en", 1, 4, 15, 1e-4},
        {"ref_f16", f16, nullptr, 0, 0, 14, 2e-2},
        {"ref_shallow", shallow, "ko", 2, 12, 14, 1e-4},
    };
    std::ofstream list(k_dump_dir + "/../jobs.json");
    list << "[";
    for (size_t i = 0; i < std::size(jobs); ++i) {
        const Job& j = jobs[i];
        const std::string path = make_model(j.stem, j.recipe);
        ASSERT_FALSE(path.empty());
        Loaded m;
        ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
        const std::vector<float> audio = noise(19200, 40 + i);
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = j.language;
        p.itn = j.itn;
        ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
        // Each job's dumps are copied to their own directory, then the shared one is emptied so
        // the next run starts clean.
        const std::string kept = std::string(SENSEVOICE_WORK_DIR) + "/dumps_" + j.stem;
        fs::remove_all(kept);
        fs::copy(k_dump_dir, kept);
        for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::remove(e.path());
        list << (i ? ", " : "") << "{\"model\": \"" << path << "\", \"dumps\": \"" << kept
             << "\", \"lid\": " << j.lid_row << ", \"textnorm\": " << j.textnorm_row << ", \"tol\": " << j.tolerance
             << "}";
    }
    list << "]";
    list.close();
    // Two main blocks name the second as the middle one; one main block names only block 0.
    EXPECT_TRUE(fs::exists(std::string(SENSEVOICE_WORK_DIR) + "/dumps_ref_f32/enc.encoders.1.out.f32"));
    EXPECT_FALSE(fs::exists(std::string(SENSEVOICE_WORK_DIR) + "/dumps_ref_shallow/enc.encoders.1.out.f32"));
    EXPECT_FALSE(fs::exists(std::string(SENSEVOICE_WORK_DIR) + "/dumps_ref_shallow/enc.tp_encoders.0.out.f32"));
    // The Python script reads jobs.json and must exit with status 0 for the test to pass.
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(SENSEVOICE_TEST_DIR) + "/reference_sensevoice.py",
                                                 {k_dump_dir + "/../jobs.json"}),
              0);
}

} // namespace
