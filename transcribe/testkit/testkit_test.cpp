/*
 * Checks the testkit's own pieces against ggml's GGUF reader. Fixtures written from C++ and by a
 * Python reference script must read back with the keys, shapes and values put in, and seeded
 * normal weights must repeat and have the requested spread. Every GGUF mutation must read back
 * carrying its change. GgufReader loads a file together with its tensor data into a ggml context,
 * so tests can read tensor bytes directly, and it frees both contexts at the end of its scope.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gguf.h"
#include "gguf_fixture.h"
#include "gguf_mutations.h"
#include "random_weights.h"
#include "reference.h"

using namespace transcribe::testkit;

namespace {

struct GgufReader {
    ggml_context* data = nullptr;
    gguf_context* ctx = nullptr;
    explicit GgufReader(const std::string& path) {
        // no_alloc is false, so gguf loads tensor data into the context it stores through data;
        // that is why t->data can be read directly below.
        gguf_init_params p{false, &data};
        ctx = gguf_init_from_file(path.c_str(), p);
    }
    ~GgufReader() {
        // Either pointer may be null after a failed open, so each is freed only when set.
        if (ctx) gguf_free(ctx);
        if (data) ggml_free(data);
    }
};

} // namespace

TEST(Testkit, CppFixtureReadsBackThroughGgml) {
    // Both tensors are cut from the same 12 values, so each element is checked against w at its
    // own index.
    auto w = random_normal(12, 7);
    GgufFixture f;
    f.set_str("general.architecture", "testkit")
        .set_u32("stt.testkit.n_layer", 2)
        .set_arr_str("tokenizer.ggml.tokens", {"<s>", "x"})
        .add_tensor("enc.w", {4, 3}, w)
        .add_tensor("enc.h", {12}, w, GGML_TYPE_F16);
    auto path = temp_path("fixture.gguf");
    ASSERT_TRUE(f.write(path));

    GgufReader r(path);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_STREQ(gguf_get_val_str(r.ctx, gguf_find_key(r.ctx, "general.architecture")), "testkit");
    EXPECT_EQ(gguf_get_val_u32(r.ctx, gguf_find_key(r.ctx, "stt.testkit.n_layer")), 2u);
    EXPECT_EQ(gguf_get_arr_n(r.ctx, gguf_find_key(r.ctx, "tokenizer.ggml.tokens")), 2u);
    ggml_tensor* t = ggml_get_tensor(r.data, "enc.w");
    ASSERT_NE(t, nullptr);
    // The shape {4, 3} is given with ne[0] first: four elements per row, three rows.
    EXPECT_EQ(t->ne[0], 4);
    EXPECT_EQ(t->ne[1], 3);
    // Element 5 is row 1, column 1 of the four-wide layout, stored in plain float order.
    EXPECT_EQ(static_cast<float*>(t->data)[5], w[5]);
    ggml_tensor* h = ggml_get_tensor(r.data, "enc.h");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, GGML_TYPE_F16);
    // F16 keeps only about three decimal digits, so the value is compared within 1e-2 rather than
    // exactly.
    EXPECT_NEAR(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(h->data)[3]), w[3], 1e-2);
    std::remove(path.c_str());
}

TEST(Testkit, PythonFixtureReadsBackThroughGgml) {
    auto path = temp_path("py.gguf");
    // The script must write the file at path and exit with 0; the values checked below are the
    // ones it writes.
    ASSERT_EQ(run_reference("roundtrip_fixture.py", {path}), 0);

    GgufReader r(path);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(gguf_get_val_u32(r.ctx, gguf_find_key(r.ctx, "stt.testkit.n_layer")), 3u);
    EXPECT_FLOAT_EQ(gguf_get_val_f32(r.ctx, gguf_find_key(r.ctx, "stt.testkit.scale")), 0.5f);
    EXPECT_TRUE(gguf_get_val_bool(r.ctx, gguf_find_key(r.ctx, "stt.testkit.flag")));
    // Index 2 of the token array is a non-ASCII string, so this checks that UTF-8 survives the
    // round trip.
    EXPECT_STREQ(gguf_get_arr_str(r.ctx, gguf_find_key(r.ctx, "tokenizer.ggml.tokens"), 2), "ü");
    ggml_tensor* t = ggml_get_tensor(r.data, "enc.w");
    ASSERT_NE(t, nullptr);
    // numpy shape (2, 3) is ggml ne = {3, 2}
    EXPECT_EQ(t->ne[0], 3);
    EXPECT_EQ(t->ne[1], 2);
    // Index 4 of the three-wide, two-row tensor is row 1, column 1.
    EXPECT_EQ(static_cast<float*>(t->data)[4], 4.0f);
    ggml_tensor* h = ggml_get_tensor(r.data, "enc.h");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(h->data)[1]), -2.0f);
    std::remove(path.c_str());
}

TEST(Testkit, RandomWeightsAreReproducibleAndScaled) {
    // The same seed and scale must give identical vectors. Over 10000 draws, the sample mean and
    // root mean square must land within 0.02 of 0 and 0.5.
    auto a = random_normal(10000, 42, 0.5f), b = random_normal(10000, 42, 0.5f);
    EXPECT_EQ(a, b);
    double s = 0, s2 = 0;
    for (float v : a) { s += v; s2 += double(v) * v; }
    EXPECT_NEAR(s / a.size(), 0.0, 0.02);
    EXPECT_NEAR(std::sqrt(s2 / a.size()), 0.5, 0.02);
    // Different seeds must give different values even for a vector of four.
    EXPECT_NE(random_normal(4, 1), random_normal(4, 2));
}

// A mutation that wrote the seed back unchanged would make the hostile-file table vacuous:
// each one must read back with exactly its change.
TEST(Testkit, EveryGgufMutationReadsBackWithItsChange) {
    GgufFixture f;
    f.set_str("general.architecture", "testkit")
        .set_u32("stt.testkit.n_layer", 2)
        .set_f32("stt.testkit.eps", 1e-5f)
        .set_arr_i32("stt.testkit.strides", {1, 2})
        .add_tensor("enc.w", {32, 3}, random_normal(96, 3))
        .add_tensor("enc.b", {3}, random_normal(3, 4), GGML_TYPE_F16);
    // seed holds the untouched fixture; each mutation is written to changed and compared with a
    // fresh read of seed.
    const std::string seed = temp_path("seed.gguf"), changed = temp_path("changed.gguf");
    ASSERT_TRUE(f.write(seed));
    const GgufMutator mutator(seed);
    ASSERT_TRUE(mutator.valid());
    EXPECT_EQ(mutator.architecture(), "testkit");
    const std::vector<GgufMutation> keys = mutator.key_mutations(), tensors = mutator.tensor_mutations(),
                                    cuts = mutator.truncations();
    EXPECT_EQ(keys.size(), 5u + 5u + 5u) << "u32: 0 -1 NaN max 2^31-1; f32: 0 -1 NaN max -inf; array: 4 + empty";
    for (const std::vector<GgufMutation>* list : {&keys, &tensors})
        for (const GgufMutation& m : *list) {
            ASSERT_TRUE(mutator.write(m, changed)) << m.name();
            GgufReader back(changed), orig(seed);
            ASSERT_NE(back.ctx, nullptr) << m.name();
            if (m.kind == GgufMutation::KeyValue) {
                // a looks the key up in the seed and b in the mutated file; the key must still
                // exist after the change.
                const int64_t a = gguf_find_key(orig.ctx, m.target.c_str()), b = gguf_find_key(back.ctx, m.target.c_str());
                ASSERT_GE(b, 0) << m.name();
                const bool same_type = gguf_get_kv_type(orig.ctx, a) == gguf_get_kv_type(back.ctx, b);
                const bool array = gguf_get_kv_type(back.ctx, b) == GGUF_TYPE_ARRAY;
                // Comparing four bytes is enough because the scalar keys are u32 and f32 and the
                // array holds i32. A change of type alone already counts as a change.
                const bool same_value =
                    same_type && (array ? gguf_get_arr_n(orig.ctx, a) == gguf_get_arr_n(back.ctx, b) &&
                                              std::memcmp(gguf_get_arr_data(orig.ctx, a), gguf_get_arr_data(back.ctx, b),
                                                          gguf_get_arr_n(orig.ctx, a) * 4) == 0
                                        : std::memcmp(gguf_get_val_data(orig.ctx, a), gguf_get_val_data(back.ctx, b), 4) == 0);
                EXPECT_FALSE(same_value) << m.name();
            } else {
                const ggml_tensor* t = ggml_get_tensor(back.data, m.target.c_str());
                ASSERT_NE(t, nullptr) << m.name();
                const ggml_tensor* o = ggml_get_tensor(orig.data, m.target.c_str());
                // A tensor mutation must alter the tensor's type or its shape, and a shape
                // mutation must also produce exactly the dimensions it names.
                EXPECT_TRUE(t->type != o->type || !ggml_are_same_shape(t, o)) << m.name();
                if (m.kind == GgufMutation::TensorShape)
                    for (size_t d = 0; d < m.ne.size(); ++d) EXPECT_EQ(t->ne[d], m.ne[d]) << m.name();
            }
        }
    ASSERT_FALSE(cuts.empty());
    for (const GgufMutation& m : cuts) {
        ASSERT_TRUE(mutator.write(m, changed)) << m.name();
        // A truncation must leave the file exactly m.length bytes long.
        EXPECT_EQ(std::filesystem::file_size(changed), m.length) << m.name();
    }
    // The files are removed only when every assertion passed, since a failed ASSERT returns from
    // the test early.
    std::remove(seed.c_str());
    std::remove(changed.c_str());
}
