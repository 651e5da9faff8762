/*
 * Tests the shared GGUF weight loader. A fixture writes a three-tensor GGUF filled with seeded
 * normal values, opens ggml's metadata-only reader, and builds a no-alloc context of family-side
 * tensors. load_common then places and reads the weights, and most tests compare each tensor's
 * backend bytes with the file's bytes at its data offset. The cases cover mapped versus copied
 * storage (chosen by parameter, TRANSCRIBE_NO_MMAP or device kind), tensors converted at load, and
 * missing, oversized or truncated data. They also cover small f32 table reads, CPU promotion of
 * f16 weights, MappedFile refusals and find_tensor's type and shape checks. open_reader and build
 * must run before load, because load passes the gguf_ and ctx_ they set.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "backend/backend.h"
#include "backend/host_memory.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "log_lines.h"
#include "random_weights.h"
#include "scoped_env.h"
#include "weights/weights.h"

namespace transcribe {
namespace {

using load_common::WeightStorage;

// Reads the whole file into memory as the reference for byte comparisons.
std::vector<char> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct TensorSpec {
    const char* name;
    std::vector<int64_t> ne;
    ggml_type type;
};

// File sizes: enc.w is 32 f32 (128 bytes), enc.b is 16 f16 (32 bytes) and dec.w is 30 f32 (120
// bytes). SetUp seeds them 1, 2 and 3 in this order, and later tests rebuild the expected values
// from those seeds.
const std::vector<TensorSpec> k_file_tensors = {
    {"enc.w", {8, 4}, GGML_TYPE_F32},
    {"enc.b", {16}, GGML_TYPE_F16},
    {"dec.w", {3, 5, 2}, GGML_TYPE_F32},
};

// A model file plus a family-side weight context built from `built` (name, shape, type).
class WeightsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = testkit::temp_path("weights.gguf");
        testkit::GgufFixture fx;
        uint64_t seed = 1;
        for (const auto& t : k_file_tensors) {
            size_t n = 1;
            for (auto d : t.ne) n *= static_cast<size_t>(d);
            fx.add_tensor(t.name, t.ne, testkit::random_normal(n, seed++), t.type);
        }
        ASSERT_TRUE(fx.write(path_));
        // plan_ is set up once per test and released in TearDown, even when a test replaces its
        // kind.
        ASSERT_EQ(load_common::init_backends(1, nullptr, "fam", plan_), 0);
    }
    // storage_ is reset before the context and reader are freed. Each of those is freed only when
    // set, so a test that stops early still tears down.
    void TearDown() override {
        storage_.reset();
        if (ctx_) ggml_free(ctx_);
        if (gguf_) gguf_free(gguf_);
        release_backend_plan(plan_);
        std::filesystem::remove(path_);
    }
    void open_reader() {
        // no_alloc is true, so only the header and tensor directory are read; the weights stay on
        // disk for the loader.
        gguf_init_params p{true, nullptr};
        gguf_ = gguf_init_from_file(path_.c_str(), p);
        ASSERT_NE(gguf_, nullptr);
    }
    void build(const std::vector<TensorSpec>& recipes) {
        // One spare slot of tensor overhead beyond the recipes. The context holds metadata only,
        // and the loader supplies the data memory.
        ggml_init_params p{ggml_tensor_overhead() * (recipes.size() + 1), nullptr, true};
        ctx_ = ggml_init(p);
        for (const auto& s : recipes) {
            ggml_tensor* t = ggml_new_tensor(ctx_, s.type, static_cast<int>(s.ne.size()), s.ne.data());
            ggml_set_name(t, s.name);
        }
    }
    // Every tensor's bytes equal the file's bytes at its place in the data section.
    void expect_bytes_match_file() {
        // The file is read after loading, so a test that truncates it compares against what is
        // actually on disk.
        const auto file = slurp(path_);
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t)) {
            const int64_t id = gguf_find_tensor(gguf_, ggml_get_name(t));
            // A tensor's file position is the data-section start plus its offset within that
            // section.
            const size_t off = gguf_get_data_offset(gguf_) + gguf_get_tensor_offset(gguf_, id);
            std::vector<char> got(ggml_nbytes(t));
            ggml_backend_tensor_get(t, got.data(), 0, got.size());
            // This stops the comparison below from reading past the end of the file image.
            ASSERT_LE(off + got.size(), file.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), file.begin() + static_cast<std::ptrdiff_t>(off)))
                << ggml_get_name(t);
        }
    }
    // Params are passed only when no_mmap is set. Otherwise nullptr leaves the choice to the
    // defaults and the TRANSCRIBE_NO_MMAP environment value.
    int load(bool no_mmap = false) {
        transcribe_model_load_params params{};
        params.struct_size = sizeof params;
        params.no_mmap = no_mmap;
        return load_common::load_weights(path_.c_str(), gguf_, ctx_, plan_, no_mmap ? &params : nullptr, "fam", storage_);
    }

    std::string path_;
    BackendPlan plan_;
    gguf_context* gguf_ = nullptr;
    ggml_context* ctx_ = nullptr;
    WeightStorage storage_;
};

TEST_F(WeightsFixture, MappedWeightsPointIntoTheFile) {
    open_reader();
    build(k_file_tensors);
    testkit::clear_log();
    ASSERT_EQ(load(), 0);
    for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t; t = ggml_get_next_tensor(ctx_, t))
        EXPECT_TRUE(storage_.is_mapped(t)) << ggml_get_name(t);
    EXPECT_EQ(storage_.copied, nullptr);
    EXPECT_TRUE(testkit::logged("fam: weights memory-mapped: 0.0 MiB in ", 1));
    expect_bytes_match_file();
}

TEST_F(WeightsFixture, CopiedWeightsEqualTheFile) {
    struct Case {
        bool param;
        const char* env;
        bool mapped;
    };
    // Mapping is off when the parameter asks for it or the variable is "1". A variable of "0" or
    // "" leaves mapping on.
    for (const Case c : {Case{true, nullptr, false}, Case{false, "1", false}, Case{false, "0", true}, Case{false, "", true}}) {
        testkit::ScopedEnv env("TRANSCRIBE_NO_MMAP", c.env);
        open_reader();
        build(k_file_tensors);
        testkit::clear_log();
        ASSERT_EQ(load(c.param), 0);
        EXPECT_EQ(storage_.mapped != nullptr, c.mapped);
        if (!c.mapped) {
            EXPECT_TRUE(testkit::logged("(memory mapping disabled)", 1));
        }
        expect_bytes_match_file();
        // The loop frees and nulls each handle so that the next round can open them again and
        // TearDown does not free them twice.
        storage_.reset();
        ggml_free(ctx_);
        ctx_ = nullptr;
        gguf_free(gguf_);
        gguf_ = nullptr;
    }
}

// A family that widens a tensor at load gets it copied; its bytes are only read when the
// file stores exactly what the tensor holds.
TEST_F(WeightsFixture, ConvertedTensorIsCopiedButNeverReadAsSomethingElse) {
    open_reader();
    // enc.b is built as f32 but stored as f16: it gets a copied buffer while enc.w stays mapped.
    build({{"enc.w", {8, 4}, GGML_TYPE_F32}, {"enc.b", {16}, GGML_TYPE_F32}});
    testkit::clear_log();
    ASSERT_EQ(load_common::allocate_weights(path_.c_str(), gguf_, ctx_, plan_, nullptr, "fam", storage_), 0);
    EXPECT_TRUE(storage_.is_mapped(ggml_get_tensor(ctx_, "enc.w")));
    EXPECT_EQ(ggml_get_tensor(ctx_, "enc.b")->buffer, storage_.copied);
    EXPECT_TRUE(testkit::logged("1 tensors (0.0 MiB) copied (converted at load)", 1));
    // Streaming then refuses enc.b with status 4, because the 32 stored f16 bytes are not the 64
    // f32 bytes the tensor holds.
    EXPECT_EQ(load_common::stream_tensor_data(path_.c_str(), gguf_, ctx_, "fam", &storage_), 4);
    EXPECT_TRUE(testkit::logged("fam: tensor \"enc.b\" is stored as f16 with 32 bytes, expected f32 with 64 bytes", 3));
}

TEST_F(WeightsFixture, TensorMissingFromTheFileFailsTheRead) {
    open_reader();
    build({{"enc.w", {8, 4}, GGML_TYPE_F32}, {"extra", {4}, GGML_TYPE_F32}});
    testkit::clear_log();
    EXPECT_EQ(load(), 4);
    EXPECT_TRUE(testkit::logged("fam: tensor \"extra\" not in gguf data", 3));
}

// A tensor the header sizes far beyond what the file holds is refused before any weight
// memory is allocated for it, not after a buffer of that size was asked for.
TEST_F(WeightsFixture, OversizedTensorIsRefusedBeforeAllocation) {
    open_reader();
    // dec.w is built with 2^34 f32 elements, 64 GiB, against the 120 bytes in the file.
    build({{"enc.w", {8, 4}, GGML_TYPE_F32}, {"dec.w", {INT64_C(1) << 34}, GGML_TYPE_F32}});
    testkit::clear_log();
    EXPECT_EQ(load(true), 4);
    // Neither buffer exists, and no copy was logged, so the size check came before any allocation.
    EXPECT_EQ(storage_.copied, nullptr);
    EXPECT_EQ(storage_.mapped, nullptr);
    EXPECT_TRUE(testkit::logged("fam: tensor \"dec.w\" is stored as f32 with 120 bytes, expected f32 with", 3));
    EXPECT_FALSE(testkit::logged("weights copied", 1));
}

TEST_F(WeightsFixture, TruncatedDataIsRefusedBeforeReading) {
    open_reader(); // the header was read while the file was whole
    build(k_file_tensors);
    // Cutting 64 bytes leaves dec.w, the last tensor, short of its 120 bytes. The reader's header
    // still describes the whole file.
    std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 64); // past the padding
    testkit::clear_log();
    EXPECT_EQ(load(true), 4);
    EXPECT_TRUE(testkit::logged("fam: tensor \"dec.w\" data lies outside the file", 3));
    // Placement alone, as a loader that reads its tensors later uses it, refuses too, and
    // before it sizes any buffer by what the header declares.
    for (bool no_mmap : {true, false}) {
        transcribe_model_load_params params{};
        params.struct_size = sizeof params;
        params.no_mmap = no_mmap;
        testkit::clear_log();
        EXPECT_EQ(load_common::allocate_weights(path_.c_str(), gguf_, ctx_, plan_, &params, "fam", storage_), 4);
        EXPECT_EQ(storage_.copied, nullptr);
        EXPECT_EQ(storage_.mapped, nullptr);
        EXPECT_TRUE(testkit::logged("fam: tensor \"dec.w\" data lies outside the file", 3));
    }
    std::vector<float> values;
    // The f32 table reader checks placement too, and leaves the output empty on refusal.
    EXPECT_EQ(load_common::read_f32_tensor_checked(gguf_, path_.c_str(), "dec.w", 0, "fam", values), 4);
    EXPECT_TRUE(values.empty());
}

TEST_F(WeightsFixture, DeviceWithoutHostMemoryGetsCopies) {
    // Paired with the Metal kind below, this makes the load keep no mapping and copy every weight
    // to the device.
    testkit::ScopedEnv env("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", "*");
    plan_.kind = BackendKind::metal; // as a Metal plan would be
    open_reader();
    build(k_file_tensors);
    testkit::clear_log();
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(storage_.mapped, nullptr);
    EXPECT_TRUE(testkit::logged("(device keeps weights in its own memory)", 1));
    expect_bytes_match_file();
}

TEST_F(WeightsFixture, ReadsSmallF32Tables) {
    open_reader();
    struct Case {
        const char* name;
        size_t expected;
        int result;
        size_t size;
    };
    // An expected count of 0 accepts any size. A wrong count gives 3, an f16 tensor gives 2 and a
    // missing name gives 1, and each failure empties the output.
    const Case cases[] = {
        {"enc.w", 0, 0, 32}, {"enc.w", 32, 0, 32}, {"enc.w", 31, 3, 0}, {"enc.b", 0, 2, 0}, {"nope", 0, 1, 0},
    };
    for (const auto& c : cases) {
        // The output starts non-empty, so a size of 0 after a failure shows it was cleared.
        std::vector<float> out{1.0f};
        EXPECT_EQ(load_common::read_f32_tensor_checked(gguf_, path_.c_str(), c.name, c.expected, "fam", out), c.result)
            << c.name << " " << c.expected;
        EXPECT_EQ(out.size(), c.size);
    }
    std::vector<float> out;
    ASSERT_EQ(load_common::read_f32_tensor_checked(gguf_, path_.c_str(), "enc.w", 0, "fam", out), 0);
    // f32 is stored exactly, so the read equals the values generated with seed 1.
    EXPECT_EQ(out, testkit::random_normal(32, 1));
}

TEST_F(WeightsFixture, PromotesF16PointwiseWeightsOnCpu) {
    open_reader();
    build(k_file_tensors);
    ASSERT_EQ(load(), 0);
    ggml_tensor* src = ggml_get_tensor(ctx_, "enc.b");
    ggml_tensor* slot = src;
    ggml_context* pctx = nullptr;
    ggml_backend_buffer_t pbuf = nullptr;

    BackendPlan not_cpu;
    not_cpu.primary = plan_.primary;
    not_cpu.kind = BackendKind::vulkan;
    // On a non-CPU plan the call returns 0 and leaves the slot untouched.
    EXPECT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(not_cpu, {{&slot, src}}, "fam", pctx, pbuf), 0);
    EXPECT_EQ(slot, src);

    ASSERT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(plan_, {{&slot, src}}, "fam", pctx, pbuf), 0);
    // On CPU the slot is replaced by a new f32 tensor that lives in pctx and pbuf; the test frees
    // both.
    ASSERT_NE(slot, src);
    EXPECT_EQ(slot->type, GGML_TYPE_F32);
    std::vector<float> got(16);
    ggml_backend_tensor_get(slot, got.data(), 0, 64);
    const auto want = testkit::random_normal(16, 2);
    // The source went through f16, so the tolerance combines a relative bound for rounding with a
    // small absolute floor for values near zero.
    for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(got[i], want[i], 2e-3f * std::abs(want[i]) + 1e-4f);
    ggml_backend_buffer_free(pbuf);
    free_ggml_context(pctx);
}

TEST(MappedFile, RefusesWhatCannotBeMapped) {
    const std::string empty = testkit::temp_path("empty.bin");
    std::ofstream(empty).close();
    const std::string dir = testkit::temp_path("dir");
    std::filesystem::create_directory(dir);
    struct Case {
        std::string path;
        const char* reason;
    };
    // An empty file and a directory share one reason. A path under a directory that does not exist
    // reports the failing open with its system error text.
    for (const auto& c : {Case{empty, "not a non-empty regular file"}, Case{dir, "not a non-empty regular file"},
                          Case{dir + "/absent", "open failed: No such file or directory"}}) {
        MappedFile f;
        std::string why;
        EXPECT_FALSE(f.open(c.path.c_str(), &why));
        EXPECT_EQ(why, c.reason);
        // A refused open leaves no mapping behind.
        EXPECT_EQ(f.data, nullptr);
    }
    std::filesystem::remove(empty);
    std::filesystem::remove(dir);
}

class FindTensor : public ::testing::Test {
protected:
    void SetUp() override {
        // a is 1024x1 f32 and b is 1024x2 f16. The context has room for four headers and allocates
        // no data.
        ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
        ctx = ggml_init(p);
        ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 1), "a");
        ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 1024, 2), "b");
    }
    void TearDown() override { ggml_free(ctx); }
    ggml_context* ctx = nullptr;
};

TEST_F(FindTensor, ChecksTypeAndShape) {
    testkit::clear_log();
    // A shorter expected shape is accepted when the tensor's extra dims are 1, as for a.
    EXPECT_NE(weights::find_tensor(ctx, "a", {GGML_TYPE_F32}, {1024}, "fam"), nullptr);
    EXPECT_NE(weights::find_tensor(ctx, "b", {GGML_TYPE_F32, GGML_TYPE_F16}, {1024, 2}, "fam"), nullptr);
    // b's second dim of 2 is not covered by the one-entry shape and is reported as a rank that is
    // too high.
    EXPECT_EQ(weights::find_tensor(ctx, "b", {GGML_TYPE_F16}, {1024}, "fam"), nullptr);
    EXPECT_TRUE(testkit::logged("fam: tensor \"b\" has unexpected non-1 ne[1]=2 (rank too high)", 3));
    EXPECT_EQ(weights::find_tensor(ctx, "a", {GGML_TYPE_F32}, {1024, 1, 1, 1, 1}, "fam"), nullptr);
    EXPECT_TRUE(testkit::logged("fam: bad expected_ne size 5 for \"a\"", 3));
    EXPECT_EQ(weights::find_tensor(ctx, "a", {GGML_TYPE_F16, GGML_TYPE_Q8_0}, {1024}, "fam"), nullptr);
    EXPECT_TRUE(testkit::logged("fam: tensor \"a\" type mismatch: expected one of {f16,q8_0}, got f32", 3));
    // An empty list of allowed types matches nothing and logs an empty set.
    EXPECT_EQ(weights::find_tensor(ctx, "a", {}, {1024}, "fam"), nullptr);
    EXPECT_TRUE(testkit::logged("expected one of {}, got f32", 3));
    EXPECT_EQ(weights::find_tensor(ctx, "a", {GGML_TYPE_F32}, {512}, "fam"), nullptr);
    EXPECT_TRUE(testkit::logged("fam: tensor \"a\" shape mismatch: expected ne[0]=512, got 1024", 3));
    EXPECT_EQ(weights::find_tensor(ctx, "zz", {GGML_TYPE_F32}, {1}, "fam"), nullptr);
    EXPECT_TRUE(testkit::logged("fam: missing tensor \"zz\"", 3));
}

} // namespace
} // namespace transcribe
