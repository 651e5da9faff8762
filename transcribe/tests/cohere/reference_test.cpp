// The encoder, projection and decoder against a PyTorch reference computed in the same run
// from the same model files and each run's own dumps (one Python process for all cases).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/cohere/cohere_model.h"
#include "cohere_fixture.h"
#include "reference.h"
#include "scratch_dir.h"

namespace {

using namespace cohere_test;
namespace fs = std::filesystem;

const std::string k_dump_dir = transcribe::testkit::scratch_dir() + "/cohere_dumps";
// Random weights soon repeat themselves; without the guard every run decodes to its budget.
const bool g_env_set = [] {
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
    const std::string path = make_model(std::string("ref_") + c.name, {"--seed", std::to_string(c.seed), "--matrix", c.matrix});
    ASSERT_FALSE(path.empty());
    if (!c.flash) ASSERT_EQ(::setenv("TRANSCRIBE_NO_FLASH", "1", 1), 0);
    transcribe::testkit::TinySession t;
    // 40 positions: 30 generated tokens are plenty to compare.
    const transcribe_status loaded = t.load(path, 2, 40, c.kv_type);
    ::unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(loaded, TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(20000, 5);
    const transcribe_status st = transcribe_run(t.session, audio.data(), int(audio.size()), nullptr);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    const fs::path folder = fs::path(transcribe::testkit::scratch_dir()) / ("cohere_" + std::string(c.name));
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::copy(e.path(), folder / e.path().filename());
    const auto& m = static_cast<const transcribe::cohere::CohereModel&>(*t.model);
    const auto& s = static_cast<const transcribe::cohere::CohereSession&>(*t.session);
    std::vector<int32_t> prompt;
    ASSERT_EQ(transcribe::cohere::prompt_ids(m, nullptr, "test", prompt), TRANSCRIBE_STATUS_OK);
    write_ids((folder / "prompt.txt").string(), prompt);
    write_ids((folder / "tokens.txt").string(), s.last_tokens);
    if (!args.empty()) args.push_back("--");
    args.insert(args.end(), {folder.string(), "model=" + path, "tol=" + std::to_string(c.tol)});
}

TEST(CohereReference, EncoderProjectionAndDecoder) {
    ASSERT_TRUE(g_env_set);
    const Case cases[] = {
        // The subsampling and attention products run in half precision even with F32 weights.
        {"f32", 21, "f32", TRANSCRIBE_KV_F32, true, 2e-3},
        {"f32_plain", 22, "f32", TRANSCRIBE_KV_F32, false, 2e-3},
        {"f16", 23, "f16", TRANSCRIBE_KV_F16, true, 4e-2},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) {
        run_case(c, args);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(COHERE_TEST_DIR) + "/reference_cohere.py", args), 0);
}

} // namespace
