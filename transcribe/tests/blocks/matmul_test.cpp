// The packed matrix product as a graph node: every value is the single-precision multiply-add
// chain over k, the same bits on any number of threads and for any number of rows, close to a
// double-precision product; ggml's product wherever the node does not apply.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/matmul.h"
#include "ggml-cpu.h"

namespace {

using transcribe::blocks::k_packed_product_min_rows;
using transcribe::blocks::packed_product;
using transcribe::blocks::packed_product_applies;

struct Ctx {
    ggml_context* ctx;
    explicit Ctx(size_t mb) : ctx(ggml_init({mb << 20, nullptr, false})) {}
    ~Ctx() { ggml_free(ctx); }
};

void fill(ggml_tensor* t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F16) {
        auto* d = static_cast<ggml_fp16_t*>(t->data);
        for (int64_t i = 0; i < n; ++i) d[i] = ggml_fp32_to_fp16(u(rng));
    } else {
        auto* d = static_cast<float*>(t->data);
        for (int64_t i = 0; i < n; ++i) d[i] = u(rng);
    }
}

float weight(const ggml_tensor* w, int64_t i) {
    return w->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(w->data)[i])
                                    : static_cast<const float*>(w->data)[i];
}

std::vector<float> compute(ggml_context* ctx, ggml_tensor* y, int threads) {
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
    const float* d = static_cast<const float*>(y->data);
    return std::vector<float>(d, d + ggml_nelements(y));
}

struct Shape {
    int64_t k, n, m, batch;
};

// Odd sizes; depths around the 128-step block, columns around the 64-wide panel and the 512-wide
// packing width, rows around the 6-row tile, the 240-row block and the fallback threshold, and a
// batch dimension.
const Shape k_shapes[] = {
    {37, 19, 33, 1},   {130, 70, 45, 1}, {257, 129, 97, 1}, {128, 64, k_packed_product_min_rows, 2},
    {384, 520, 50, 3}, {1000, 65, 241, 1}, {5, 3, 250, 1},  {96, 200, 7 * 6 + 1, 1},
};

TEST(PackedProduct, EveryValueIsTheFloatMultiplyAddChainOnAnyThreadCountAndNearTheDoubleProduct) {
    for (const ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const Shape& s : k_shapes) {
            SCOPED_TRACE(std::string(ggml_type_name(wt)) + " k=" + std::to_string(s.k) + " n=" + std::to_string(s.n) +
                         " m=" + std::to_string(s.m) + " batch=" + std::to_string(s.batch));
            Ctx c(64);
            ggml_tensor* w = ggml_new_tensor_2d(c.ctx, wt, s.k, s.n);
            ggml_tensor* x = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, s.k, s.m, s.batch);
            fill(w, uint32_t(s.k * 7 + s.n));
            fill(x, uint32_t(s.m * 11 + s.k));
            if (!packed_product_applies(w, x)) GTEST_SKIP() << "no AVX-512 on this processor";
            ggml_tensor* y = packed_product(c.ctx, w, x);
            ASSERT_EQ(y->op, GGML_OP_CUSTOM);
            ASSERT_EQ(y->ne[0], s.n);
            ASSERT_EQ(y->ne[1], s.m);
            ASSERT_EQ(y->ne[2], s.batch);
            const std::vector<float> got = compute(c.ctx, y, 1);
            const float* xd = static_cast<const float*>(x->data);
            int64_t chain_mismatches = 0;
            double worst = 0;
            for (int64_t r = 0; r < s.m * s.batch; ++r) {
                for (int64_t j = 0; j < s.n; ++j) {
                    float chain = 0.0f;
                    double exact = 0.0, magnitude = 0.0;
                    for (int64_t i = 0; i < s.k; ++i) {
                        const float a = weight(w, j * s.k + i), b = xd[r * s.k + i];
                        chain = std::fma(a, b, chain);
                        exact += double(a) * double(b);
                        magnitude += std::fabs(double(a) * double(b));
                    }
                    const float v = got[size_t(r * s.n + j)];
                    if (std::memcmp(&v, &chain, sizeof v) != 0) ++chain_mismatches;
                    worst = std::max(worst, std::fabs(double(v) - exact) / (magnitude + 1e-30));
                }
            }
            EXPECT_EQ(chain_mismatches, 0);
            EXPECT_LT(worst, 1e-5);
            for (const int threads : {2, 3, 7}) {
                const std::vector<float> other = compute(c.ctx, y, threads);
                EXPECT_EQ(0, std::memcmp(other.data(), got.data(), got.size() * sizeof(float))) << threads << " threads";
            }
        }
    }
}

// Three sequences as one batch and each on its own, and a prefix of a sequence's rows: the same
// bits, so batched and serial runs agree exactly.
TEST(PackedProduct, ABatchAndItsSequencesAloneGiveTheSameRows) {
    const int64_t k = 200, n = 150, m = 90, batch = 3;
    Ctx c(64);
    ggml_tensor* w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, k, n);
    ggml_tensor* x = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, k, m, batch);
    fill(w, 5);
    fill(x, 6);
    if (!packed_product_applies(w, x)) GTEST_SKIP() << "no AVX-512 on this processor";
    const std::vector<float> whole = compute(c.ctx, packed_product(c.ctx, w, x), 4);
    for (int64_t b = 0; b < batch; ++b) {
        for (const int64_t rows : {m, int64_t(k_packed_product_min_rows) + 1}) {
            ggml_tensor* one = ggml_view_2d(c.ctx, x, k, rows, x->nb[1], size_t(b) * x->nb[2]);
            ASSERT_TRUE(packed_product_applies(w, one));
            const std::vector<float> alone = compute(c.ctx, packed_product(c.ctx, w, one), 3);
            EXPECT_EQ(0, std::memcmp(alone.data(), whole.data() + b * m * n, alone.size() * sizeof(float)))
                << "sequence " << b << " rows " << rows;
        }
    }
}

// Permuted views (strided rows and batches, as attention's heads) and weights broadcast over x's
// batch, as ggml_mul_mat takes them: each value the same chain over k, on any thread count.
TEST(PackedProduct, StridedRowsAndBroadcastWeightsGiveTheChainOfEachMatrix) {
    struct Case {
        const char* what;
        ggml_type wt;
        bool permute_w, permute_x;
        int64_t k, n, m, w_b2, x_b2, x_b3;
    };
    const Case cases[] = {
        {"heads of permuted keys and queries", GGML_TYPE_F32, true, true, 40, 70, 50, 4, 4, 1},
        {"F16 weights broadcast over a batch", GGML_TYPE_F16, false, false, 33, 45, 38, 2, 4, 3},
        {"shared weights, permuted x", GGML_TYPE_F16, false, true, 65, 130, 40, 1, 3, 1},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        Ctx c(64);
        // Permuted tensors are made [K, B2, N] / [K, B2, M] and viewed as [K, N, B2] / [K, M, B2].
        auto make = [&](ggml_type t, bool permute, int64_t rows, int64_t b2, int64_t b3, uint32_t seed) {
            ggml_tensor* base = permute ? ggml_new_tensor_4d(c.ctx, t, cs.k, b2, rows, b3)
                                        : ggml_new_tensor_4d(c.ctx, t, cs.k, rows, b2, b3);
            fill(base, seed);
            return permute ? ggml_permute(c.ctx, base, 0, 2, 1, 3) : base;
        };
        ggml_tensor* w = make(cs.wt, cs.permute_w, cs.n, cs.w_b2, 1, 21);
        ggml_tensor* x = make(GGML_TYPE_F32, cs.permute_x, cs.m, cs.x_b2, cs.x_b3, 22);
        if (!packed_product_applies(w, x)) GTEST_SKIP() << "no AVX-512 on this processor";
        ggml_tensor* y = packed_product(c.ctx, w, x);
        const std::vector<float> got = compute(c.ctx, y, 1);
        int64_t mismatches = 0;
        for (int64_t i3 = 0; i3 < cs.x_b3; ++i3)
            for (int64_t i2 = 0; i2 < cs.x_b2; ++i2)
                for (int64_t r = 0; r < cs.m; ++r)
                    for (int64_t j = 0; j < cs.n; ++j) {
                        float chain = 0.0f;
                        for (int64_t i = 0; i < cs.k; ++i)
                            chain = std::fma(ggml_get_f32_nd(w, int(i), int(j), int(i2 / (cs.x_b2 / cs.w_b2)), 0),
                                             ggml_get_f32_nd(x, int(i), int(r), int(i2), int(i3)), chain);
                        const float v = got[size_t(((i3 * cs.x_b2 + i2) * cs.m + r) * cs.n + j)];
                        if (std::memcmp(&v, &chain, sizeof v) != 0) ++mismatches;
                    }
        EXPECT_EQ(mismatches, 0);
        for (const int threads : {2, 3, 7}) {
            const std::vector<float> other = compute(c.ctx, y, threads);
            EXPECT_EQ(0, std::memcmp(other.data(), got.data(), got.size() * sizeof(float))) << threads << " threads";
        }
    }
}

// Where the node does not apply, callers use ggml's product: few rows, quantised weights, a batch
// that is no multiple of the weights', strided elements, F16 x, mismatched depths.
TEST(PackedProduct, DeclinesWhatItDoesNotCompute) {
    Ctx c(16);
    const int64_t k = 64;
    ggml_tensor* w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, 32);
    ggml_tensor* x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, 100);
    if (!packed_product_applies(w, x)) GTEST_SKIP() << "no AVX-512 on this processor";
    struct Case {
        const char* what;
        ggml_tensor* w;
        ggml_tensor* x;
    };
    const Case cases[] = {
        {"few rows", w, ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k, k_packed_product_min_rows - 1)},
        {"quantised weights", ggml_new_tensor_2d(c.ctx, GGML_TYPE_Q8_0, k, 32), x},
        {"batch no multiple of the weights'", ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, k, 32, 2),
         ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, k, 100, 3)},
        {"strided elements of x", w, ggml_transpose(c.ctx, ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 100, k))},
        {"strided elements of w", ggml_transpose(c.ctx, ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 32, k)), x},
        {"F16 x", w, ggml_new_tensor_2d(c.ctx, GGML_TYPE_F16, k, 100)},
        {"other depth", ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, k + 1, 32), x},
    };
    for (const Case& cs : cases) EXPECT_FALSE(packed_product_applies(cs.w, cs.x)) << cs.what;
}

} // namespace
