// The front end, the encoder and both host decoders against references computed in the same run
// from the same model files and the runs' own dumps: an even and an odd FFT size, F32 and F16.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/model.h"
#include "gigaam_fixture.h"
#include "reference.h"

namespace {

using namespace gigaam_test;
namespace fs = std::filesystem;

const std::string k_work = GIGAAM_WORK_DIR;
const std::string k_dump_dir = k_work + "/dumps";
// Runs at static initialisation, before any test: empties and recreates the dump directory and
// points TRANSCRIBE_DUMP_DIR at it; the flag records whether setenv succeeded.
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0;
}();

struct Job {
    const char* stem;
    ModelRecipe recipe;
    double tolerance;
};

TEST(GigaamReference, FrontEndEncoderAndDecoders) {
    ASSERT_TRUE(g_dump_dir_set);
    ModelRecipe rnnt;
    rnnt.seed = 41;
    ModelRecipe ctc_odd;
    ctc_odd.head = "ctc";
    ctc_odd.seed = 42;
    ctc_odd.n_fft = 399;
    ModelRecipe rnnt_f16;
    rnnt_f16.seed = 43;
    rnnt_f16.f16 = true;
    rnnt_f16.n_fft = 320;
    // An RNN-T file with the default FFT size, a CTC file with an odd 399-point FFT, and an F16
    // RNN-T file with 320 points, which gets the looser 2e-2 tolerance.
    const Job jobs[] = {{"ref_rnnt", rnnt, 1e-4}, {"ref_ctc_odd", ctc_odd, 1e-4}, {"ref_rnnt_f16", rnnt_f16, 2e-2}};
    const std::string list_path = k_work + "/jobs.json";
    std::ofstream list(list_path);
    list << "[";
    for (size_t i = 0; i < std::size(jobs); ++i) {
        const Job& j = jobs[i];
        const std::string path = make_model(j.stem, j.recipe);
        ASSERT_FALSE(path.empty());
        Loaded m;
        ASSERT_EQ(load(path, m, 3), TRANSCRIBE_STATUS_OK);
        // Lengths of 24000, 24037 and 24074 samples with seeds 50 to 52 give each job different
        // audio.
        const std::vector<float> audio = noise(24000 + 37 * int(i), 50 + i);
        ASSERT_EQ(transcribe_run(m.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
        // The shared dump directory is copied aside per job and then emptied, so the next job's
        // dumps start clean.
        const std::string kept = k_work + "/dumps_" + j.stem;
        fs::remove_all(kept);
        fs::copy(k_dump_dir, kept);
        for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::remove(e.path());
        transcribe::testkit::write_f32_file(kept + "/audio.f32", audio);
        std::ofstream tokens(kept + "/tokens.txt");
        // Each line holds a token id and its start time divided by 40, which is the token's frame
        // index at 40 ms per frame.
        for (const auto& t : m.session->tokens) tokens << t.id << " " << t.t0_ms / 40 << "\n";
        list << (i ? ", " : "") << "{\"model\": \"" << path << "\", \"dumps\": \"" << kept << "\", \"audio\": \""
             << kept << "/audio.f32\", \"tokens\": \"" << kept << "/tokens.txt\", \"tol\": " << j.tolerance << "}";
    }
    list << "]";
    list.close();
    // Only the RNN-T run writes rnnt.encoded.f32.
    EXPECT_TRUE(fs::exists(k_work + "/dumps_ref_rnnt/rnnt.encoded.f32"));
    EXPECT_FALSE(fs::exists(k_work + "/dumps_ref_ctc_odd/rnnt.encoded.f32"));
    // The Python script reads the job list and must exit with 0.
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(GIGAAM_TEST_DIR) + "/reference_gigaam.py", {list_path}),
              0);
}

} // namespace
