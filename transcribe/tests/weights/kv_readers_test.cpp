/*
 * Tests the readers that pull typed values out of GGUF key-value metadata. The plain readers
 * report found, missing or wrong type; the required and optional readers turn that into a status
 * and a log line naming the family and key; the checked-value helpers refuse numbers a graph
 * cannot use. KeyReader chains reads under a key prefix and keeps the first failure. The shared
 * readers fill front-end, capability and language fields from well-known keys. Each fixture file
 * is written to a temporary path, opened metadata-only, and freed and removed at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>

#include "core_test_support.h"
#include "fake_families.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "weights/frontend_keys.h"
#include "weights/gguf_kv.h"

namespace {

using namespace transcribe;
using testkit::GgufFixture;

// Every test gets a freshly written file whose keys are named after their stored type, so a case's
// key tells what the reader is offered.
class KvReaders : public ::testing::Test {
protected:
    void SetUp() override {
        testkit::capture_log();
        testkit::clear_log();
        GgufFixture f;
        // k.u32big is above INT32_MAX, so it fits a u32 but not an int32. k.u8 is a narrower
        // unsigned type, and k.ai32empty is an empty array.
        f.set_u32("k.u32", 7)
            .set_u32("k.u32big", 0x80000000u)
            .set_i32("k.i32", -3)
            .set_f32("k.f32", 1.5f)
            .set_bool("k.bool", true)
            .set_u8("k.u8", 1)
            .set_str("k.str", "abc")
            .set_arr_str("k.astr", {"a", "b"})
            .set_arr_i32("k.ai32", {1, 2})
            .set_arr_i32("k.ai32empty", {})
            .set_arr_u32("k.au32", {1, 2})
            .set_arr_f32("k.af32", {1.0f});
        path_ = testkit::temp_path("kv.gguf");
        ASSERT_TRUE(f.write(path_));
        // The first field of gguf_init_params is no_alloc; with it true, only the metadata is
        // loaded and no tensor data is allocated.
        ctx_ = gguf_init_from_file(path_.c_str(), {true, nullptr});
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        gguf_free(ctx_);
        std::remove(path_.c_str());
    }
    std::string path_;
    gguf_context* ctx_ = nullptr;
};

TEST_F(KvReaders, PlainReadersCheckKindAndTypeBeforeReading) {
    using Reader = std::function<KvResult(const gguf_context*, const char*)>;
    std::string s;
    uint32_t u = 0;
    float f = 0;
    int32_t id = 0;
    std::vector<std::string> strs;
    std::vector<int32_t> ints;
    const Reader str = [&](auto* c, auto* k) { return read_string_kv(c, k, s); };
    const Reader u32 = [&](auto* c, auto* k) { return read_uint32_kv(c, k, u); };
    const Reader f32 = [&](auto* c, auto* k) { return read_float32_kv(c, k, f); };
    const Reader tok = [&](auto* c, auto* k) { return read_token_id_kv(c, k, id); };
    const Reader astr = [&](auto* c, auto* k) { return read_string_array_kv(c, k, strs); };
    const Reader ai32 = [&](auto* c, auto* k) { return read_int32_array_kv(c, k, ints); };
    struct Case {
        const char* name;
        const Reader* reader;
        const char* key;
        KvResult expected;
    };
    // The token reader takes an i32 or a u32 that fits in int32: k.u32 (7) is found, k.u32big is
    // refused. No scalar reader accepts an array, the u32 reader does not widen a u8, and an empty
    // i32 array still counts as found.
    const Case cases[] = {
        {"string", &str, "k.str", kv_found},      {"string", &str, "k.astr", kv_wrong_type},
        {"string", &str, "k.u32", kv_wrong_type}, {"string", &str, "absent", kv_missing},
        {"u32", &u32, "k.u32", kv_found},         {"u32", &u32, "k.i32", kv_wrong_type},
        {"u32", &u32, "k.au32", kv_wrong_type},   {"u32", &u32, "k.u8", kv_wrong_type},
        {"f32", &f32, "k.f32", kv_found},         {"f32", &f32, "k.af32", kv_wrong_type},
        {"f32", &f32, "k.u32", kv_wrong_type},    {"token", &tok, "k.i32", kv_found},
        {"token", &tok, "k.u32", kv_found},       {"token", &tok, "k.u32big", kv_wrong_type},
        {"token", &tok, "k.f32", kv_wrong_type},  {"str[]", &astr, "k.astr", kv_found},
        {"str[]", &astr, "k.str", kv_wrong_type}, {"str[]", &astr, "k.ai32", kv_wrong_type},
        {"i32[]", &ai32, "k.ai32", kv_found},     {"i32[]", &ai32, "k.ai32empty", kv_found},
        {"i32[]", &ai32, "k.au32", kv_wrong_type}, {"i32[]", &ai32, "k.astr", kv_wrong_type},
        {"i32[]", &ai32, "k.i32", kv_wrong_type}, {"i32[]", &ai32, "absent", kv_missing},
    };
    for (const Case& c : cases) EXPECT_EQ((*c.reader)(ctx_, c.key), c.expected) << c.name << " " << c.key;
    // A null context reads as missing for every reader, not as an error of its own.
    for (const Reader* r : {&str, &u32, &f32, &tok, &astr, &ai32}) EXPECT_EQ((*r)(nullptr, "k.u32"), kv_missing);

    EXPECT_EQ(read_string_kv(ctx_, "k.str", s), kv_found);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(read_token_id_kv(ctx_, "k.i32", id), kv_found);
    EXPECT_EQ(id, -3);
    EXPECT_EQ(read_string_array_kv(ctx_, "k.astr", strs), kv_found);
    EXPECT_EQ(strs, (std::vector<std::string>{"a", "b"}));
    // Prefilled, to show that reading an empty array clears the output instead of leaving the old
    // contents.
    ints = {9, 9, 9};
    EXPECT_EQ(read_int32_array_kv(ctx_, "k.ai32empty", ints), kv_found);
    EXPECT_TRUE(ints.empty());
    // A wrong-type read must leave the output untouched, here still {5}.
    ints = {5};
    EXPECT_EQ(read_int32_array_kv(ctx_, "k.au32", ints), kv_wrong_type);
    EXPECT_EQ(ints, std::vector<int32_t>{5});
}

TEST_F(KvReaders, RequiredReadersRefuseAbsentWrongAndNegativeSizes) {
    // Starts at 11 so a refused read can be seen not to write.
    int32_t v = 11;
    EXPECT_EQ(read_required_u32_kv(ctx_, "k.u32", "fam", v), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(v, 7);
    // The output is int32_t, so k.u32big (2^31) is refused exactly like a signed key or an absent
    // one, with the same log line.
    for (const char* key : {"k.i32", "absent", "k.u32big"}) {
        testkit::clear_log();
        v = 11;
        EXPECT_EQ(read_required_u32_kv(ctx_, key, "fam", v), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << key;
        EXPECT_EQ(v, 11) << key;
        EXPECT_TRUE(testkit::logged(std::string("fam: required KV \"") + key + "\" missing or wrong type", 3)) << key;
    }
    float f = 0;
    std::string s = "keep";
    EXPECT_EQ(read_required_f32_kv(ctx_, "k.f32", "fam", f), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(read_required_f32_kv(ctx_, "k.u32", "fam", f), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(read_required_string_kv(ctx_, "k.u32", "fam", s), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // A refused required string leaves the caller's value in place.
    EXPECT_EQ(s, "keep");
}

// An absent optional key yields the given default and OK. A present key of the wrong type is an
// error, not a fallback to the default.
TEST_F(KvReaders, OptionalReadersDefaultWhenAbsentAndRefuseOtherTypes) {
    bool b = false;
    EXPECT_EQ(read_optional_bool_kv(ctx_, "absent", "fam", true, b), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(b);
    b = false;
    EXPECT_EQ(read_optional_bool_kv(ctx_, "k.bool", "fam", false, b), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(read_optional_bool_kv(ctx_, "k.str", "fam", false, b), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(testkit::logged("fam: optional KV \"k.str\" has wrong type", 3));

    std::string s;
    EXPECT_EQ(read_optional_string_kv(ctx_, "absent", "fam", "dflt", s), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s, "dflt");
    EXPECT_EQ(read_optional_string_kv(ctx_, "k.astr", "fam", "dflt", s), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);

    int32_t i = 0;
    EXPECT_EQ(read_optional_int32_kv(ctx_, "absent", "fam", -9, i), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(i, -9);
    EXPECT_EQ(read_optional_int32_kv(ctx_, "k.i32", "fam", 0, i), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(i, -3);
    // Unlike the token reader, the optional int32 reader refuses a u32 key even though 7 would
    // fit.
    EXPECT_EQ(read_optional_int32_kv(ctx_, "k.u32", "fam", 0, i), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
}

// Each check returns a load error and logs the family and the quoted key exactly when it refuses,
// and logs nothing when it accepts.
TEST(CheckedValues, RefuseWhatAGraphCannotUseAndNameTheKey) {
    testkit::capture_log();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<transcribe_status()> check;
        bool ok;
    };
    // Epsilon must be finite and above zero. check_finite_in rejects NaN and values outside the
    // range. check_number_in lets an infinity through only when the bound on that side is itself
    // infinite, and never lets NaN through. check_count_in bounds are inclusive, so 64 in [1, 64]
    // passes.
    const Case cases[] = {
        {"eps 1e-5", [] { return check_epsilon(1e-5f, "k.eps", "fam"); }, true},
        {"eps 0", [] { return check_epsilon(0.0f, "k.eps", "fam"); }, false},
        {"eps -1e-5", [] { return check_epsilon(-1e-5f, "k.eps", "fam"); }, false},
        {"eps NaN", [&] { return check_epsilon(nan, "k.eps", "fam"); }, false},
        {"eps -Inf", [&] { return check_epsilon(-inf, "k.eps", "fam"); }, false},
        {"eps +Inf", [&] { return check_epsilon(inf, "k.eps", "fam"); }, false},
        {"finite in range", [] { return check_finite_in(12.5, 0, 100, "k.eps", "fam"); }, true},
        {"finite 1e30", [] { return check_finite_in(1e30, 0, 100, "k.eps", "fam"); }, false},
        {"finite NaN", [&] { return check_finite_in(nan, 0, 100, "k.eps", "fam"); }, false},
        {"number -Inf, unbounded below", [&] { return check_number_in(-inf, -inf, 1e30, "k.eps", "fam"); }, true},
        {"number +Inf, unbounded above", [&] { return check_number_in(inf, 0, inf, "k.eps", "fam"); }, true},
        {"number +Inf, bounded above", [&] { return check_number_in(inf, -inf, 1e30, "k.eps", "fam"); }, false},
        {"number NaN, unbounded", [&] { return check_number_in(nan, -inf, inf, "k.eps", "fam"); }, false},
        {"count at bounds", [] { return check_count_in(64, 1, 64, "k.eps", "fam"); }, true},
        {"count 0", [] { return check_count_in(0, 1, 64, "k.eps", "fam"); }, false},
        {"count 2^31-1", [] { return check_count_in(2147483647, 1, 1 << 20, "k.eps", "fam"); }, false},
    };
    for (const Case& c : cases) {
        testkit::clear_log();
        EXPECT_EQ(c.check(), c.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_EQ(testkit::logged("fam: \"k.eps\"", 3), !c.ok) << c.what;
    }
}

TEST(CheckedValues, LayerCountsAreBoundedByTheFilesTensorsBeforeAnythingIsSized) {
    testkit::capture_log();
    GgufFixture f;
    // Three tensors are added, so a layer count of 3 can be matched against the file while 5000000
    // and 0 cannot.
    f.set_u32("fam.layers", 3).set_u32("fam.many", 5000000).set_u32("fam.none", 0).set_f32("fam.eps", -1.0f);
    f.add_tensor("a", {2}, {0, 0}).add_tensor("b", {2}, {0, 0}).add_tensor("c", {2}, {0, 0});
    std::string path = testkit::temp_path("layers.gguf");
    ASSERT_TRUE(f.write(path));
    gguf_context* ctx = gguf_init_from_file(path.c_str(), {true, nullptr});
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char* key;
        bool ok;
    };
    for (const Case& c : {Case{"layers", true}, Case{"many", false}, Case{"none", false}}) {
        // The reader joins its prefix to each key, so "layers" reads "fam.layers"; the second
        // argument is the family used in log lines.
        KeyReader r{ctx, "fam", "fam."};
        int32_t n = -1;
        r.layers(c.key, n);
        EXPECT_EQ(r.status, c.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.key;
    }
    // The reader stops at the first failure: a bad epsilon is reported, the later key is not read.
    KeyReader r{ctx, "fam", "fam."};
    float eps = 0;
    int32_t n = -1;
    testkit::clear_log();
    r.eps("eps", eps);
    // Called after the failed eps, so nothing is read and n stays -1.
    r.count("layers", n, 1, 8);
    EXPECT_EQ(r.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(testkit::logged("fam: \"fam.eps\" (-1) must be a finite number above zero", 3));
    EXPECT_EQ(n, -1);
    gguf_free(ctx);
    std::remove(path.c_str());
}

// Every call writes to the same temporary name; it returns null if the write fails, and the caller
// frees the context and removes the file.
gguf_context* open_fixture(GgufFixture& f, std::string& path) {
    path = testkit::temp_path("keys.gguf");
    if (!f.write(path)) return nullptr;
    return gguf_init_from_file(path.c_str(), {true, nullptr});
}

// The values that reach the computation must be numbers; the dither, which none uses, may be anything.
TEST(SharedKeyReaders, FrontEndBandKeysMustBeNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* key;
        float value;
        bool ok;
    } cases[] = {{"stt.frontend.dither", 1e-5f, true},       {"stt.frontend.dither", nan, true},
                 {"stt.frontend.dither", inf, true},         {"stt.frontend.pre_emphasis", -inf, false},
                 {"stt.frontend.f_min", nan, false},         {"stt.frontend.f_max", inf, false}};
    // The dither passes as NaN or infinity, while pre_emphasis at -Inf, f_min at NaN and f_max at
    // +Inf are each refused and logged under their own key.
    for (const auto& c : cases) {
        GgufFixture f;
        f.set_f32("stt.frontend.dither", 0.0f)
            .set_f32("stt.frontend.pre_emphasis", 0.97f)
            .set_f32("stt.frontend.f_min", 0.0f)
            .set_f32("stt.frontend.f_max", 8000.0f)
            .set_f32(c.key, c.value);
        std::string path;
        gguf_context* ctx = open_fixture(f, path);
        ASSERT_NE(ctx, nullptr);
        testkit::capture_log();
        testkit::clear_log();
        FrontendKeys fe;
        EXPECT_EQ(read_frontend_band_keys(ctx, "fam", fe) == TRANSCRIBE_STATUS_OK, c.ok) << c.key << " " << c.value;
        EXPECT_EQ(testkit::logged(std::string("fam: \"") + c.key + "\"", 3), !c.ok) << c.key;
        gguf_free(ctx);
        std::remove(path.c_str());
    }
}

TEST(SharedKeyReaders, CapabilityKeysOverrideOnlyWhatIsPresent) {
    GgufFixture good;
    good.set_bool("stt.capability.translate", true).set_bool("stt.capability.streaming", false);
    std::string path;
    gguf_context* ctx = open_fixture(good, path);
    ASSERT_NE(ctx, nullptr);
    // Prefilled so the test can tell kept fields from written ones: lang_detect has no key and
    // stays true, streaming has one and becomes false.
    transcribe_capabilities caps{};
    caps.lang_detect = true;
    caps.streaming = true;
    EXPECT_EQ(read_capability_kv(ctx, caps), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(caps.translate);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_FALSE(caps.streaming);
    gguf_free(ctx);

    GgufFixture bad;
    // A u32 where a bool is expected is a load error; a null context is an invalid argument
    // instead.
    bad.set_u32("stt.capability.lang_detect", 1);
    ctx = open_fixture(bad, path);
    EXPECT_EQ(read_capability_kv(ctx, caps), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(read_capability_kv(nullptr, caps), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    gguf_free(ctx);
}

TEST(SharedKeyReaders, LanguageKeysStopAtTheFirstWrongType) {
    // The fake families are reset before models are made from them.
    test::reset_fakes();
    GgufFixture f;
    // The pairs key holds a plain string rather than an array, so reading stops there. The two
    // lists already read stay on the model, and no pairs are stored.
    f.set_arr_str("general.languages", {"en", "de"})
        .set_arr_str("stt.translation.target_languages", {"fr"})
        .set_str("stt.translation.pairs", "en>fr");
    std::string path;
    gguf_context* ctx = open_fixture(f, path);
    ASSERT_NE(ctx, nullptr);
    test::FakeModel* m = test::make_model(&test::fake_asr_arch, 1);
    EXPECT_EQ(read_languages_kv(ctx, *m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    ASSERT_EQ(m->caps.n_languages, 2);
    EXPECT_STREQ(m->caps.languages[1], "de");
    ASSERT_EQ(m->caps.n_translate_targets, 1);
    EXPECT_STREQ(m->caps.translate_targets[0], "fr");
    EXPECT_TRUE(m->translation_pairs.empty());
    gguf_free(ctx);

    GgufFixture wrong;
    // With the first key of the wrong type, nothing is read: the count stays 0 and the list stays
    // null.
    wrong.set_u32("general.languages", 3);
    ctx = open_fixture(wrong, path);
    test::FakeModel* m2 = test::make_model(&test::fake_asr_arch, 1);
    EXPECT_EQ(read_languages_kv(ctx, *m2), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(m2->caps.n_languages, 0);
    EXPECT_EQ(m2->caps.languages, nullptr);
    EXPECT_EQ(read_languages_kv(nullptr, *m2), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    gguf_free(ctx);
    // Both fake models are released through the public free call.
    transcribe_model_free(m);
    transcribe_model_free(m2);
}

} // namespace
