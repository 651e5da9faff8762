/*
 * Tests the debug tensor dumper. Each dump writes name.f32 with the raw floats and name.json with
 * shape, dtype, stage and statistics into the TRANSCRIBE_DUMP_DIR folder. The Dumps fixture points
 * that variable at the build folder, turns dumping on, and gives each test a no-alloc ggml
 * context. allocate() later places those tensors in one CPU buffer. The on/off switch is checked
 * through death tests with their own exit codes and stderr patterns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "debug/debug_dump.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "reference.h"

// Dumps go to a folder of this test's build directory; the switch is set before the
// library first reads it.
namespace {

// With the overwrite flag at 0, a TRANSCRIBE_DUMP_DIR already set in the environment wins over
// CORE_TEST_DUMP_DIR.
void use_test_dump_dir() { setenv("TRANSCRIBE_DUMP_DIR", CORE_TEST_DUMP_DIR, 0); }

namespace fs = std::filesystem;
using namespace transcribe;

std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Dumps : public ::testing::Test {
protected:
    void SetUp() override {
        use_test_dump_dir();
        dir_ = std::getenv("TRANSCRIBE_DUMP_DIR");
        ASSERT_FALSE(dir_.empty());
        // init must succeed and enable dumping, or the file checks below would find nothing.
        ASSERT_TRUE(debug::init());
        ASSERT_TRUE(debug::enabled());
        // no_alloc is true and there is room for eight tensor headers. Data comes only from
        // allocate(), so every tensor must be created before it is called.
        ctx_ = ggml_init({ggml_tensor_overhead() * 8, nullptr, true});
        cpu_ = ggml_backend_cpu_init();
    }
    void TearDown() override {
        // buf_ stays null when a test never allocates.
        if (buf_) ggml_backend_buffer_free(buf_);
        ggml_backend_free(cpu_);
        ggml_free(ctx_);
    }
    ggml_tensor* tensor(ggml_type type, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(ctx_, type, int(ne.size()), ne.data());
        return t;
    }
    void allocate() { buf_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_); }
    fs::path path(const std::string& name, const char* ext) const { return fs::path(dir_) / (name + ext); }

    std::string dir_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_t cpu_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

// ne {4,3} is 4 columns by 3 rows, listed outermost first as [3, 4]. The statistics cover the 12
// values: min -0.5, max 11, mean (66 - 0.5) / 12 = 5.45833333.
TEST_F(Dumps, TensorDataAndDescription) {
    ggml_tensor* t = tensor(GGML_TYPE_F32, {4, 3, 1, 1});
    allocate();
    std::vector<float> v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -0.5f};
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    debug::dump_tensor("enc.out", t, "encoder");
    EXPECT_EQ(testkit::read_f32_file(path("enc.out", ".f32").string()), v);
    EXPECT_EQ(read_text(path("enc.out", ".json")),
              "{\n"
              "  \"name\": \"enc.out\",\n"
              "  \"stage\": \"encoder\",\n"
              "  \"shape\": [3, 4],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": -0.5,\n"
              "  \"max\": 11,\n"
              "  \"mean\": 5.45833333,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n"
              "}\n");
}

// Trailing unit extents are dropped but inner ones are kept, so {4,1,2,1} gives [2, 1, 4]. An
// all-unit tensor still lists [1], and a null stage leaves the key out.
TEST_F(Dumps, ShapeListsFromTheOutermostNonUnitExtent) {
    const struct {
        std::vector<int64_t> ne;
        const char* shape;
    } cases[] = {{{5, 1, 1, 1}, "[5]"}, {{4, 3, 1, 1}, "[3, 4]"}, {{4, 1, 2, 1}, "[2, 1, 4]"}, {{1, 1, 1, 1}, "[1]"}};
    std::vector<ggml_tensor*> ts;
    for (const auto& c : cases) ts.push_back(tensor(GGML_TYPE_F32, c.ne));
    allocate();
    for (size_t i = 0; i < ts.size(); ++i) {
        // Zero-filled, so each dump reads defined data.
        std::vector<float> zeros(size_t(ggml_nelements(ts[i])), 0.0f);
        ggml_backend_tensor_set(ts[i], zeros.data(), 0, zeros.size() * 4);
        const std::string name = "shape" + std::to_string(i);
        debug::dump_tensor(name.c_str(), ts[i], nullptr);
        const std::string json = read_text(path(name, ".json"));
        EXPECT_NE(json.find(std::string("\"shape\": ") + cases[i].shape + ",\n"), std::string::npos) << json;
        EXPECT_EQ(json.find("stage"), std::string::npos);
    }
}

// The prefix is glued to the file name with no separator. The tensor dump's JSON keeps its plain
// name, while the host dump's JSON name includes the prefix.
TEST_F(Dumps, PrefixGoesInFrontOfFileNames) {
    ggml_tensor* t = tensor(GGML_TYPE_F32, {2});
    allocate();
    const float v[2] = {1, 2};
    ggml_backend_tensor_set(t, v, 0, 8);
    debug::push_name_prefix("mt.diar");
    debug::dump_tensor("enc.out2", t, "");
    const int64_t shape[2] = {1, 2};
    debug::dump_host_f32("host.x", v, 2, shape, 2, "s");
    debug::pop_name_prefix();
    EXPECT_TRUE(fs::exists(path("mt.diarenc.out2", ".f32")));
    EXPECT_NE(read_text(path("mt.diarenc.out2", ".json")).find("\"name\": \"enc.out2\""), std::string::npos);
    EXPECT_NE(read_text(path("mt.diarhost.x", ".json")).find("\"name\": \"mt.diarhost.x\""), std::string::npos);
    EXPECT_NE(read_text(path("mt.diarhost.x", ".json")).find("\"shape\": [1, 2]"), std::string::npos);
    debug::pop_name_prefix(); // an empty stack is left alone
}

// Each call must print its warning and leave the number of directory entries unchanged.
TEST_F(Dumps, RefusalsWarnOnStandardErrorAndWriteNothing) {
    ggml_tensor* f16 = tensor(GGML_TYPE_F16, {4});
    ggml_tensor* f32 = tensor(GGML_TYPE_F32, {4});
    allocate();
    const float v[6] = {1, 2, 3, 4, 5, 6};
    const int64_t shape23[2] = {2, 3};
    const int64_t bad_shape[2] = {2, 0};
    struct Case {
        std::function<void()> call;
        std::string warning;
    };
    const Case cases[] = {
        {[&] { debug::dump_tensor("a/b", f32, nullptr); }, "dump_tensor: rejecting unsafe name \"a/b\""},
        {[&] { debug::dump_tensor("a\tb", f32, nullptr); }, "dump_tensor: rejecting unsafe name"},
        {[&] { debug::dump_tensor("..\\x", f32, nullptr); }, "dump_tensor: rejecting unsafe name"},
        {[&] { debug::dump_tensor(nullptr, f32, nullptr); }, "dump_tensor: rejecting unsafe name \"(null)\""},
        {[&] { debug::dump_tensor("nul", nullptr, nullptr); }, "dump_tensor(\"nul\"): null tensor"},
        {[&] { debug::dump_tensor("half", f16, nullptr); }, "dump_tensor(\"half\"): only fp32 supported, got f16"},
        {[&] { debug::dump_host_f32("h", nullptr, 4, shape23, 2, nullptr); },
         "dump_host_f32(\"h\"): null data or zero elements"},
        {[&] { debug::dump_host_f32("h/x", v, 6, shape23, 2, nullptr); }, "dump_host_f32: rejecting unsafe name"},
        {[&] { debug::dump_host_f32("h", v, 6, nullptr, 2, nullptr); }, "dump_host_f32(\"h\"): missing shape"},
        {[&] { debug::dump_host_f32("h", v, 6, bad_shape, 2, nullptr); }, "dump_host_f32(\"h\"): non-positive shape[1]=0"},
        {[&] { debug::dump_host_f32("h", v, 5, shape23, 2, nullptr); },
         "dump_host_f32(\"h\"): shape product 6 != n_elem 5"},
    };
    for (const Case& c : cases) {
        // Counted before every call, so a file written by any single case is caught.
        const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator{});
        ::testing::internal::CaptureStderr();
        c.call();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("transcribe-debug: " + c.warning), std::string::npos) << err;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), before) << c.warning;
    }
}

// NaN is skipped for min and max, which come out as 1 and 3, but it makes the mean null.
TEST_F(Dumps, NonFiniteStatisticsAreNull) {
    const float v[3] = {1.0f, NAN, 3.0f};
    const int64_t shape[1] = {3};
    debug::dump_host_f32("nan.stats", v, 3, shape, 1, nullptr);
    const std::string json = read_text(path("nan.stats", ".json"));
    EXPECT_NE(json.find("\"min\": 1,\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"max\": 3,\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"mean\": null,\n"), std::string::npos) << json;
}

// A prefix with a slash puts the file in a subdirectory that does not exist, so the open fails and
// the warning names the full path.
TEST_F(Dumps, MissingDirectoryWarnsOncePerDump) {
    // The directory is never created by the library.
    const fs::path missing = fs::path(dir_) / "missing";
    debug::push_name_prefix("missing/");
    const float v[1] = {1};
    const int64_t shape[1] = {1};
    ::testing::internal::CaptureStderr();
    debug::dump_host_f32("x", v, 1, shape, 1, nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    debug::pop_name_prefix();
    EXPECT_NE(err.find("dump_host_f32(\"x\"): cannot open " + (missing / "x.f32").string() + " for write"),
              std::string::npos)
        << err;
}

// Runs in the death-test child: two inits must print a single banner and leave dumping on, giving
// exit code 0.
[[noreturn]] void init_twice() {
    use_test_dump_dir();
    debug::init();
    debug::init();
    std::exit(debug::enabled() ? 0 : 1);
}

// An empty directory must leave init false and dumping off. Only then does the child exit with 0,
// and the dump must write nothing to stderr.
[[noreturn]] void init_with_empty_dir() {
    setenv("TRANSCRIBE_DUMP_DIR", "", 1);
    const bool on = debug::init();
    const float v[1] = {1};
    const int64_t shape[1] = {1};
    debug::dump_host_f32("never", v, 1, shape, 1, nullptr);
    std::exit(on || debug::enabled() ? 1 : 0);
}

// The switch is read once per process, so these run in fresh child processes.
TEST(DumpSwitch, BannerIsWrittenOnceAtTheFirstInit) {
    // The threadsafe style re-runs the test binary for the child, so no earlier init in this
    // process affects it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole of stderr must be one banner line whose path ends in "dumps".
    EXPECT_EXIT(init_twice(), ::testing::ExitedWithCode(0), "^transcribe-debug: dumping tensors to [^\n]*dumps\n$");
}

TEST(DumpSwitch, AnEmptyDirectoryMeansOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "^$" requires the child to write nothing at all to stderr.
    EXPECT_EXIT(init_with_empty_dir(), ::testing::ExitedWithCode(0), "^$");
}

} // namespace
