// The embedder, encoder, projector, delay-conditioned norms and decoder against a PyTorch
// reference computed in the same run from the same model files and each run's own dumps
// (one Python process for all cases).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/voxtral_realtime/model.h"
#include "fixture.h"
#include "reference.h"

namespace {

using namespace vrt_test;
namespace fs = std::filesystem;

const std::string k_dump_dir = std::string(VRT_WORK_DIR) + "/dumps";
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0;
}();

struct Case {
    const char* name;
    int seed;
    bool f16;
    int kv_type;
    bool flash;
    double tol;
};

void run_case(const Case& c, std::vector<std::string>& args) {
    ModelSpec spec;
    spec.seed = c.seed;
    spec.f16 = c.f16;
    const std::string path = make_model(std::string("ref_") + c.name, spec);
    ASSERT_FALSE(path.empty());
    if (!c.flash) {
        ASSERT_EQ(::setenv("TRANSCRIBE_NO_FLASH", "1", 1), 0);
    }
    Loaded l;
    const transcribe_status loaded = load(path, l, c.kv_type);
    ::unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(loaded, TRANSCRIBE_STATUS_OK);
    // 1.5 s: the encoder frame count is not a multiple of the stacking factor.
    const std::vector<float> audio = noise(16000 + 8000 + 160, 5);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const fs::path folder = fs::path(VRT_WORK_DIR) / c.name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::copy(e.path(), folder / e.path().filename());
    std::ofstream out(folder / "tokens.txt");
    for (int32_t t : static_cast<const transcribe::voxtral_realtime::Session*>(l.session)->last_tokens) out << t << "\n";
    if (!args.empty()) args.push_back("--");
    args.insert(args.end(), {folder.string(), "model=" + path, "tol=" + std::to_string(c.tol)});
}

TEST(VoxtralRealtimeReference, EncoderAdaScalesAndDecoder) {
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
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(VRT_TEST_DIR) + "/reference_voxtral_realtime.py", args), 0);
}

} // namespace
