// The embedder, encoder, projector, delay-conditioned norms and decoder against a PyTorch
// reference computed in the same run from the same model files and each run's own dumps
// (one Python process for all cases).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "arch/arch.h"
#include "arch/voxtral_realtime/model.h"
#include "fixture.h"
#include "reference.h"

namespace {

using namespace vrt_test;
namespace fs = std::filesystem;

// All runs in this file dump into one shared directory, and its files are overwritten from run to
// run.
const std::string k_dump_dir = std::string(VRT_WORK_DIR) + "/dumps";
// Runs during static initialization, before any test: it clears old dumps, recreates the directory
// and points TRANSCRIBE_DUMP_DIR at it. A failure there cannot assert, so the tests check the
// flag.
const bool g_dump_dir_set = [] {
    fs::remove_all(k_dump_dir);
    fs::create_directories(k_dump_dir);
    return ::setenv("TRANSCRIBE_DUMP_DIR", k_dump_dir.c_str(), 1) == 0;
}();

// One reference case; tol is the tolerance handed to the Python comparison.
struct Case {
    const char* name;
    int seed;
    bool f16;
    int kv_type;
    bool flash;
    double tol;
    int end_at = -1; // >= 0: the end token is planted where the plain model writes this token
};

// 1.5 s: the encoder frame count is not a multiple of the stacking factor.
std::vector<float> clip() { return noise(16000 + 8000 + 160, 5); }

// The id the plain model of `recipe` writes as its token k.
int32_t token_at(ModelRecipe recipe, const std::string& stem, int k) {
    const std::string path = make_model(stem, recipe);
    Loaded l;
    if (path.empty() || load(path, l) != TRANSCRIBE_STATUS_OK) return -1;
    const std::vector<float> audio = clip();
    if (transcribe_run(l.session, audio.data(), int(audio.size()), nullptr) != TRANSCRIBE_STATUS_OK) return -1;
    const auto& tokens = static_cast<const transcribe::voxtral_realtime::Session*>(l.session)->last_tokens;
    return k < int(tokens.size()) ? tokens[size_t(k)] : -1;
}

// Appends one case to args, in the form "<folder> model=<path> tol=<tol>", with "--" before every
// case after the first.
void run_case(const Case& c, std::vector<std::string>& args) {
    ModelRecipe recipe;
    recipe.seed = c.seed;
    recipe.f16 = c.f16;
    // First runs the plain model with the same seed and f16 setting to learn the id written at
    // position end_at, then builds the model in which the end token wins there.
    if (c.end_at >= 0) {
        recipe.end_like = token_at(recipe, std::string("ref_plain_") + c.name, c.end_at);
        ASSERT_GE(recipe.end_like, 0);
    }
    const std::string path = make_model(std::string("ref_") + c.name, recipe);
    ASSERT_FALSE(path.empty());
    // The variable is set only around load and unset before the assertion, so a failed load cannot
    // leave it set for later cases.
    if (!c.flash) {
        ASSERT_EQ(::setenv("TRANSCRIBE_NO_FLASH", "1", 1), 0);
    }
    Loaded l;
    const transcribe_status loaded = load(path, l, c.kv_type);
    ::unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(loaded, TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = clip();
    ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    // An early end leaves rows past the transcript, which the teacher-forced dumps fill.
    if (c.end_at >= 0)
        EXPECT_LE(static_cast<const transcribe::voxtral_realtime::Session*>(l.session)->last_tokens.size(),
                  size_t(c.end_at + 1));
    const fs::path folder = fs::path(VRT_WORK_DIR) / c.name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Copies this run's dumps into the case's own folder, because the next case's run reuses the
    // shared dump directory.
    for (const auto& e : fs::directory_iterator(k_dump_dir)) fs::copy(e.path(), folder / e.path().filename());
    std::ofstream out(folder / "tokens.txt");
    // Writes the run's tokens one id per line for the reference script.
    for (int32_t t : static_cast<const transcribe::voxtral_realtime::Session*>(l.session)->last_tokens) out << t << "\n";
    if (!args.empty()) args.push_back("--");
    args.insert(args.end(), {folder.string(), "model=" + path, "tol=" + std::to_string(c.tol)});
}

// Builds and runs every case first, then makes a single reference run over all of them. A fatal
// failure inside run_case only ends run_case, so the loop checks for it and stops.
TEST(VoxtralRealtimeReference, EncoderAdaScalesAndDecoder) {
    ASSERT_TRUE(g_dump_dir_set);
    const Case cases[] = {
        {"f32", 21, false, TRANSCRIBE_KV_F32, true, 1e-4},
        {"f32_plain", 22, false, TRANSCRIBE_KV_F32, false, 1e-4},
        {"f16", 23, true, TRANSCRIBE_KV_F16, true, 4e-2},
        {"ends_early", 21, false, TRANSCRIBE_KV_F32, true, 1e-4, 4},
    };
    std::vector<std::string> args;
    for (const Case& c : cases) {
        run_case(c, args);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(VRT_TEST_DIR) + "/reference_voxtral_realtime.py", args), 0);
}

// Reads native-endian floats until a read falls short; a missing file gives an empty vector, and a
// trailing partial float is dropped.
std::vector<float> read_dump(const std::string& name) {
    std::ifstream in(fs::path(k_dump_dir) / (name + ".f32"), std::ios::binary);
    std::vector<float> v;
    float x;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
    return v;
}

// Compares only the first n elements; callers check that both vectors hold at least n.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b, size_t n) {
    double m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, double(std::abs(a[i] - b[i])));
    return m;
}

// The stream's own dumps hold what the whole-clip run dumps at the same points: its audio tokens
// and the decoder's logits after the prompt and at the eighth generated position.
TEST(VoxtralRealtimeReference, StreamDumpsMatchTheWholeClipRun) {
    ASSERT_TRUE(g_dump_dir_set);
    ModelRecipe recipe;
    recipe.seed = 24;
    recipe.sets = {"stt.voxtral_realtime.decoder.sliding_window=512"};
    const std::string path = make_model("ref_stream", recipe);
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = noise(16000 * 2 + 777, 25);
    transcribe_run_params plain;
    transcribe_run_params_init(&plain);
    // With no speculative tokens the whole-clip run decodes one token at a time, which is what the
    // stream is compared against.
    plain.speculative_tokens = 0;
    ASSERT_EQ(transcribe_run(l.session, audio.data(), int(audio.size()), &plain), TRANSCRIBE_STATUS_OK);
    // These dumps are read now, before the stream writes files under the same names.
    const std::vector<float> run_proj = read_dump("proj.out"), run_logits = read_dump("dec.logits_raw"),
                             run_gen8 = read_dump("dec.logits_raw.gen8");
    const transcribe::Arch& ops = transcribe::voxtral_realtime::arch;
    const transcribe_voxtral_realtime_stream_ext e{24, transcribe::voxtral_realtime::k_stream_ext_kind, 0, 30, 0};
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    ASSERT_EQ(ops.stream_begin(l.session, nullptr, &sp), TRANSCRIBE_STATUS_OK);
    // 32777 samples go in as six 4999-sample pieces and a last piece of 2783.
    for (size_t at = 0; at < audio.size(); at += 4999)
        ASSERT_EQ(ops.stream_feed(l.session, audio.data() + at, int(std::min<size_t>(4999, audio.size() - at)), nullptr),
                  TRANSCRIBE_STATUS_OK);
    // Removing this file means the proj.out read below must have been written during finalize, not
    // left over from the run or the feeds.
    fs::remove(fs::path(k_dump_dir) / "proj.out.f32");
    ASSERT_EQ(ops.stream_finalize(l.session, nullptr), TRANSCRIBE_STATUS_OK);
    const auto& st = static_cast<const transcribe::voxtral_realtime::Session*>(l.session)->stream;
    const std::vector<float> proj = read_dump("proj.out"), logits = read_dump("stream.logits_raw"),
                             gen8 = read_dump("stream.logits_raw.gen8");
    // The hidden size is 64 and the vocabulary is 463, which matches the 64-wide decoder and
    // 463-token vocabulary in this directory's load tests.
    const size_t H = 64, V = 463;
    // The stream's projector output has tokens_produced rows; the whole-clip run may have more, so
    // only the stream's prefix is compared.
    ASSERT_EQ(proj.size(), size_t(st.tokens_produced) * H);
    ASSERT_GE(run_proj.size(), proj.size());
    EXPECT_LT(max_abs_diff(proj, run_proj, proj.size()), 1e-4);
    ASSERT_EQ(logits.size(), V);
    ASSERT_EQ(gen8.size(), V);
    ASSERT_EQ(run_logits.size(), V);
    ASSERT_EQ(run_gen8.size(), V);
    // The logits get a looser bound than the projector output because more computation comes
    // before them.
    EXPECT_LT(max_abs_diff(logits, run_logits, V), 1e-3);
    EXPECT_LT(max_abs_diff(gen8, run_gen8, V), 1e-3);
}

} // namespace
