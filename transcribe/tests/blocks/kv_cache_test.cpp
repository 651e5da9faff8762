/*
 * Tests the causal LM key/value cache helpers: choosing a cache length from a needed length and a
 * limit, reading the prefill chunk size from the environment, filling a prefill chunk's causal
 * mask, and allocating, growing and freeing cache tensors on a CPU backend. The sizing and mask
 * checks are pure functions driven by tables of cases. The buffer tests share a fixture that gives
 * each test its own backend. Warnings are checked through the captured log, which is cleared
 * before each call so that only that call's lines are seen.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "blocks/kv_cache.h"
#include "ggml-cpu.h"
#include "log_lines.h"
#include "scoped_env.h"

namespace transcribe::causal_lm {
namespace {

// Each TEST_F gets a fresh CPU backend from SetUp, and TearDown frees it; every cache in a test
// body allocates its buffer on that backend.
class KvCacheBuffers : public testing::Test {
protected:
    void SetUp() override { backend = ggml_backend_cpu_init(); }
    void TearDown() override { ggml_backend_free(backend); }
    ggml_backend_t backend = nullptr;
};

using testkit::ScopedEnv;

TEST(KvCacheSizing, PickContextSteps) {
    struct Case {
        int64_t needed, limit;
        int32_t want;
    };
    // Results rise in steps: 1 gives 1024, 1025 gives 2048, 4097 gives 8192 and 9000 gives 12288.
    // The limit caps the result, so 5000 under 3000 gives 3000 and a limit of 0 gives 0. INT64_MAX
    // needed still gives the limit.
    const Case cases[] = {{1, 8192, 1024},      {1025, 8192, 2048},    {4096, 8192, 4096},
                          {4097, 100000, 8192}, {9000, 100000, 12288}, {5000, 3000, 3000},
                          {10, 0, 0},           {2048, 8192, 2048},    {INT64_MAX, 100000, 100000}};
    for (const Case& c : cases)
        EXPECT_EQ(pick_kv_cache_context(c.needed, c.limit), c.want) << c.needed << " / " << c.limit;
}

TEST(KvCacheSizing, PrefillChunkFromEnvironment) {
    struct Case {
        std::optional<std::string> value;
        int32_t want;
        bool warns;
    };
    // Unset gives 2048 with no warning, and both ends of 1..32768 are accepted. Zero, too large,
    // non-numeric and trailing junk ("12x") each fall back to 2048 with exactly one level-2
    // warning.
    const Case cases[] = {{std::nullopt, 2048, false}, {"1", 1, false},     {"32768", 32768, false}, {"0", 2048, true},
                          {"40000", 2048, true},       {"abc", 2048, true}, {"12x", 2048, true}};
    for (const Case& c : cases) {
        // A null value stands for the unset case.
        ScopedEnv env("TRANSCRIBE_PREFILL_CHUNK", c.value ? c.value->c_str() : nullptr);
        testkit::captured_log().clear();
        EXPECT_EQ(prefill_chunk_size(), c.want) << c.value.value_or("(unset)");
        if (c.warns) {
            ASSERT_EQ(testkit::captured_log().size(), 1u);
            EXPECT_EQ(testkit::captured_log()[0].level, 2);
            EXPECT_EQ(testkit::captured_log()[0].text,
                      "TRANSCRIBE_PREFILL_CHUNK=" + *c.value + " out of range (1..32768) — using 2048");
        } else {
            EXPECT_TRUE(testkit::captured_log().empty());
        }
    }
}

TEST(KvCacheSizing, PrefillChunkMaskRows) {
    std::vector<ggml_fp16_t> m(16, ggml_fp32_to_fp16(7.0f));
    // Width 8, two rows, n_past 3: row r may see columns 0..3+r, so row 0 gets zeros in 0..3 and
    // row 1 in 0..4; later columns get negative infinity. The 7.0 fill shows that every cell of
    // both rows is overwritten.
    fill_prefill_chunk_mask(m.data(), 8, 2, 3);
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 8; ++col) {
            const float v = ggml_fp16_to_fp32(m[static_cast<size_t>(row * 8 + col)]);
            if (col <= 3 + row)
                EXPECT_EQ(v, 0.0f) << row << "," << col;
            else
                EXPECT_TRUE(std::isinf(v) && v < 0) << row << "," << col;
        }
    }
}

TEST(KvCacheSizing, PrefillChunkMaskRefusesBadGeometry) {
    const ggml_fp16_t untouched = ggml_fp32_to_fp16(7.0f);
    struct Case {
        int max_n_kv, t, n_past;
    };
    // These are zero width, zero rows, a negative past, and 3 + 6 = 9 positions in a width of 8.
    // Each leaves the buffer as it was and logs the three values.
    const Case cases[] = {{0, 1, 0}, {8, 0, 0}, {8, 2, -1}, {8, 6, 3}};
    for (const Case& c : cases) {
        std::vector<ggml_fp16_t> m(64, untouched);
        testkit::captured_log().clear();
        fill_prefill_chunk_mask(m.data(), c.max_n_kv, c.t, c.n_past);
        for (ggml_fp16_t v : m)
            EXPECT_EQ(v, untouched);
        EXPECT_TRUE(testkit::logged(
            "causal_lm prefill mask: bad geometry (max_n_kv=" + std::to_string(c.max_n_kv) +
            " T_chunk=" + std::to_string(c.t) + " n_past=" + std::to_string(c.n_past) + ")"));
    }
    testkit::captured_log().clear();
    // A null mask buffer is refused the same way instead of being written.
    fill_prefill_chunk_mask(nullptr, 8, 1, 0);
    EXPECT_TRUE(testkit::logged("bad geometry"));
}

TEST_F(KvCacheBuffers, InitLaysOutNamedZeroedTensors) {
    KvCache c;
    // The arguments are n_ctx 16, head dim 8, two KV heads, three layers and kv_type 1, which
    // gives F16. The element count is their product.
    ASSERT_TRUE(kv_init(c, backend, 16, 8, 2, 3, 1));
    EXPECT_EQ(ggml_nelements(c.k), 16 * 8 * 2 * 3);
    EXPECT_EQ(c.k->type, GGML_TYPE_F16);
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    EXPECT_STREQ(ggml_get_name(c.v), "kv_self_v");
    EXPECT_EQ(c.n_ctx, 16);
    EXPECT_EQ(c.n_batch, 1);
    // The buffer is pre-filled with ones, so reading all zeros shows that init cleared the value
    // tensor.
    std::vector<ggml_fp16_t> data(static_cast<size_t>(ggml_nelements(c.v)), 1);
    ggml_backend_tensor_get(c.v, data.data(), 0, ggml_nbytes(c.v));
    for (ggml_fp16_t v : data)
        ASSERT_EQ(v, 0);

    KvCache b;
    // A batch of 4 multiplies the count by 4 and takes the _batched names. A batch of 1 keeps the
    // plain names.
    ASSERT_TRUE(kv_init_batched(b, backend, 16, 8, 2, 3, 4, 0));
    EXPECT_EQ(ggml_nelements(b.k), 16 * 8 * 2 * 3 * 4);
    EXPECT_STREQ(ggml_get_name(b.v), "kv_self_v_batched");
    EXPECT_EQ(b.n_batch, 4);

    KvCache one;
    ASSERT_TRUE(kv_init_batched(one, backend, 16, 8, 2, 3, 1, 0));
    EXPECT_STREQ(ggml_get_name(one.k), "kv_self_k");

    one.n_used = 5;
    // free drops the tensors and resets n_used, but keeps n_ctx.
    one.free();
    EXPECT_EQ(one.k, nullptr);
    EXPECT_EQ(one.n_used, 0);
    EXPECT_EQ(one.n_ctx, 16);
}

// Tear-down goes through the library's contained free: a failing release is logged, never thrown.
TEST_F(KvCacheBuffers, FreeReleasesThroughTheContainedTeardown) {
    KvCache c;
    ASSERT_TRUE(kv_init(c, backend, 4, 2, 1, 1, 0));
    // With this variable set, the buffer release throws, yet free must still leave buf and ctx
    // null.
    ScopedEnv fault("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
    testkit::captured_log().clear();
    c.free();
    EXPECT_EQ(c.buf, nullptr);
    EXPECT_EQ(c.ctx, nullptr);
    EXPECT_TRUE(testkit::logged("ggml_backend_buffer_free threw during teardown (contained"));
}

TEST_F(KvCacheBuffers, InitRefusesTypesAndSizesItCannotHold) {
    struct Case {
        int n_ctx, head_dim, n_kv_heads, n_layers, n_batch, kv_type;
        const char* message;
    };
    // The sizes come from model files; their product must not wrap around.
    const Case cases[] = {
        {16, 8, 2, 3, 1, 2, "causal_lm kv_init: unsupported kv_type=2"},
        {16, 8, 2, 3, 2, 8, "causal_lm kv_init_batched: unsupported kv_type=8"},
        {1 << 30, 1 << 30, 1 << 30, 1 << 30, 1, 1, "causal_lm kv_init: cache size out of range"},
        {1 << 30, 1 << 30, 4, 1, 1, 0, "causal_lm kv_init: cache size out of range"}, // bytes wrap
        {16, -8, 2, 3, 1, 0, "causal_lm kv_init: cache size out of range"},
        {1 << 30, 1 << 30, 1 << 30, 1, 1 << 30, 1, "causal_lm kv_init_batched: cache size out of range"},
    };
    // kv_type 2 and 8 are refused by name. 2^30 to the fourth overflows, 2^30·2^30·4 elements wrap
    // in bytes, and a negative head dim is refused. Batch-1 calls report as kv_init. Every refusal
    // leaves k and buf null.
    for (const Case& c : cases) {
        KvCache cache;
        testkit::captured_log().clear();
        EXPECT_FALSE(
            kv_init_batched(cache, backend, c.n_ctx, c.head_dim, c.n_kv_heads, c.n_layers, c.n_batch, c.kv_type));
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_EQ(cache.buf, nullptr);
        EXPECT_TRUE(testkit::logged(c.message)) << c.message;
    }
}

TEST_F(KvCacheBuffers, GrowKeepsWrittenRowsOfEveryLayer) {
    // Each layer holds n_ctx positions of row = hd·heads values. K is filled with 1..16 and V with
    // the negatives.
    const int n_ctx = 4, hd = 2, heads = 1, layers = 2, row = hd * heads;
    KvCache c;
    ASSERT_TRUE(kv_init(c, backend, n_ctx, hd, heads, layers, 0));
    std::vector<float> k(static_cast<size_t>(n_ctx * row * layers)), v(k.size());
    for (size_t i = 0; i < k.size(); ++i) {
        k[i] = static_cast<float>(i + 1);
        v[i] = -static_cast<float>(i + 1);
    }
    ggml_backend_tensor_set(c.k, k.data(), 0, ggml_nbytes(c.k));
    ggml_backend_tensor_set(c.v, v.data(), 0, ggml_nbytes(c.v));
    // Only positions 0..2 count as written. Position 3 holds data but lies past n_used, so it must
    // not be copied.
    c.n_used = 3;
    c.n_prefill = 2;

    ASSERT_TRUE(kv_grow(c, backend, 8, hd, heads, layers));
    EXPECT_EQ(c.n_ctx, 8);
    EXPECT_EQ(c.n_used, 3);
    EXPECT_EQ(c.n_prefill, 2);
    std::vector<float> k2(static_cast<size_t>(8 * row * layers)), v2(k2.size());
    ggml_backend_tensor_get(c.k, k2.data(), 0, ggml_nbytes(c.k));
    ggml_backend_tensor_get(c.v, v2.data(), 0, ggml_nbytes(c.v));
    // Example: layer 1, position 0, element 0 comes from old index (1·4+0)·2 = 8, value 9, and
    // lands at new index (1·8+0)·2 = 16. Positions 3..7 read zero.
    for (int l = 0; l < layers; ++l) {
        for (int p = 0; p < 8; ++p) {
            for (int e = 0; e < row; ++e) {
                const size_t at = static_cast<size_t>((l * 8 + p) * row + e);
                const float want_k = p < 3 ? k[static_cast<size_t>((l * n_ctx + p) * row + e)] : 0.0f;
                EXPECT_EQ(k2[at], want_k) << l << "," << p << "," << e;
                EXPECT_EQ(v2[at], -want_k) << l << "," << p << "," << e;
            }
        }
    }
}

TEST_F(KvCacheBuffers, GrowRefusesBatchedShrinkingAndEmptyCaches) {
    KvCache batched;
    ASSERT_TRUE(kv_init_batched(batched, backend, 4, 2, 1, 1, 2, 0));
    ggml_tensor* k = batched.k;
    // Growing is refused for a batched cache, for a size that is not larger, and for an
    // uninitialised cache. A refused grow keeps the old tensor and n_ctx.
    EXPECT_FALSE(kv_grow(batched, backend, 8, 2, 1, 1));
    EXPECT_EQ(batched.k, k);
    EXPECT_EQ(batched.n_ctx, 4);

    KvCache plain;
    ASSERT_TRUE(kv_init(plain, backend, 4, 2, 1, 1, 0));
    k = plain.k;
    EXPECT_FALSE(kv_grow(plain, backend, 4, 2, 1, 1));
    EXPECT_FALSE(kv_grow(plain, backend, 2, 2, 1, 1));
    EXPECT_EQ(plain.k, k);

    KvCache empty;
    EXPECT_FALSE(kv_grow(empty, backend, 8, 2, 1, 1));
}

} // namespace
} // namespace transcribe::causal_lm
