// The vectorised exact GELU against erfc in long double, on every kernel this processor runs,
// and as a graph node.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "blocks/gelu.h"
#include "blocks/gelu_kernels.h"
#include "ggml-cpu.h"

namespace {

using namespace transcribe::blocks;
using Kernel = void (*)(const float*, float*, int64_t);

// Uses 0.5·x·erfc(−x/√2) in long double, which equals 0.5·x·(1+erf(x/√2)) but keeps precision for
// large negative x, where 1+erf would cancel; −inf is special-cased because −inf·erfc(inf) would
// be −inf·0, which is NaN, and the expected result is −0.
float exact_gelu(float x) {
    if (std::isnan(x)) return x;
    if (x == -INFINITY) return -0.0f;
    const long double v = x;
    return static_cast<float>(0.5L * v * std::erfc(-v / std::sqrt(2.0L)));
}

// Distance in representable floats (both finite, same sign or zero).
int64_t ulps(float a, float b) {
    // Maps bit patterns onto one ordered integer line: non-negative floats keep their bits and
    // negative ones become INT32_MIN − i, so −0 (bits INT32_MIN) maps to 0 like +0, the smallest
    // negative subnormal maps to −1, and the key difference counts the floats between a and b.
    auto key = [](float f) {
        int32_t i;
        std::memcpy(&i, &f, sizeof i);
        return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
    };
    return std::llabs(key(a) - key(b));
}

std::vector<float> cases() {
    std::vector<float> x;
    // The step is 3.1 × 2^-8 ≈ 0.0121, which gives roughly 1980 points across [−12, 12] that avoid
    // exact binary fractions.
    for (float v = -12.0f; v <= 12.0f; v += 0.00390625f * 3.1f) x.push_back(v); // dense, off the binary grid
    // Each magnitude is added with both signs: tiny and subnormal inputs (1e-40 and 1e-45 lie
    // below FLT_MIN), and large ones where GELU(x) is x and GELU(−x) is too small for a float,
    // e.g. −15·Φ(−15) ≈ −5.5e-50, which rounds to −0.
    for (float m : {1e-3f, 1e-7f, 1e-20f, FLT_MIN, 1e-40f, 1e-45f, 15.0f, 17.0f, 20.0f, 1e4f, 1e30f, FLT_MAX}) {
        x.push_back(m);
        x.push_back(-m);
    }
    x.push_back(0.0f);
    x.push_back(-0.0f);
    x.push_back(INFINITY);
    x.push_back(-INFINITY);
    x.push_back(std::numeric_limits<float>::quiet_NaN());
    return x;
}

struct Named {
    std::string name;
    Kernel kernel;
};

std::vector<Named> kernels() {
    // The dispatched entry and the scalar entry are always tested; the SIMD variants are added
    // only on x86-64 and only when the running CPU reports the features they need, so on other
    // machines two kernels are checked.
    std::vector<Named> k{{"dispatched", gelu_erf_values}, {"scalar", gelu_kernels::values_scalar}};
#if defined(__x86_64__)
    // Initialises the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) k.push_back({"avx2", gelu_kernels::values_avx2});
    if (__builtin_cpu_supports("avx512f")) k.push_back({"avx512", gelu_kernels::values_avx512});
#endif
    return k;
}

TEST(Gelu, EveryKernelMatchesErfcWithinThreeUlpsIncludingTailsAndSpecials) {
    const std::vector<float> x = cases();
    for (const Named& k : kernels()) {
        std::vector<float> y(x.size());
        k.kernel(x.data(), y.data(), int64_t(x.size()));
        for (size_t i = 0; i < x.size(); ++i) {
            const float want = exact_gelu(x[i]);
            SCOPED_TRACE(k.name + " x=" + std::to_string(x[i]));
            // NaN never compares equal, so it is checked with isnan; infinities and zeros must
            // match exactly, including the sign of zero, so −0 from underflowing negative inputs
            // is enforced; all other results must be within 3 ulps.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(y[i]));
            } else if (std::isinf(want) || want == 0.0f) {
                EXPECT_EQ(y[i], want);
                EXPECT_EQ(std::signbit(y[i]), std::signbit(want));
            } else {
                EXPECT_LE(ulps(y[i], want), 3) << "got " << y[i] << " want " << want;
            }
        }
    }
}

// A whole-array call and one-element calls must give identical bits, so the vector body and the
// tail path of each kernel agree; memcmp also catches zero-sign and NaN-bit differences.
TEST(Gelu, ResultOfAValueDoesNotDependOnTheLengthOrPositionItIsComputedAt) {
    const std::vector<float> x = cases();
    for (const Named& k : kernels()) {
        std::vector<float> whole(x.size()), alone(x.size());
        k.kernel(x.data(), whole.data(), int64_t(x.size()));
        for (size_t i = 0; i < x.size(); ++i) k.kernel(&x[i], &alone[i], 1);
        EXPECT_EQ(0, std::memcmp(whole.data(), alone.data(), x.size() * sizeof(float))) << k.name;
    }
}

// Graph node on several threads: the kernel's values for a contiguous F32 tensor; ggml's exact
// GELU for a strided view.
TEST(Gelu, GraphNodeSplitsOverThreadsAndFallsBackForStridedInput) {
    // no_alloc is false, so tensors get memory at creation and x can be filled in place before any
    // graph exists.
    ggml_init_params ip{size_t(16) << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    const int64_t ne0 = 131, ne1 = 7;
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    float* xd = static_cast<float*>(x->data);
    // Values cycle through 97 steps from −6 to about 6.48.
    for (int64_t i = 0; i < ne0 * ne1; ++i) xd[i] = float(i % 97) * 0.13f - 6.0f;
    ggml_tensor* y = gelu_erf(ctx, x);
    // Takes the first 100 of 131 columns of each row with x's row stride, so the view is not
    // contiguous and gelu_erf is expected to build ggml's unary node instead of the custom map.
    ggml_tensor* strided = gelu_erf(ctx, ggml_view_2d(ctx, x, 100, ne1, x->nb[1], 0));
    EXPECT_EQ(y->op, GGML_OP_MAP_CUSTOM1);
    EXPECT_EQ(strided->op, GGML_OP_UNARY);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_build_forward_expand(g, strided);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 3), GGML_STATUS_SUCCESS);
    std::vector<float> want(size_t(ne0 * ne1));
    gelu_erf_values(xd, want.data(), ne0 * ne1);
    EXPECT_EQ(0, std::memcmp(y->data, want.data(), want.size() * sizeof(float)));
    const float* sd = static_cast<const float*>(strided->data);
    for (int64_t j = 0; j < ne1; ++j)
        for (int64_t i = 0; i < 100; ++i) EXPECT_NEAR(sd[j * 100 + i], want[size_t(j * ne0 + i)], 1e-5f);
    ggml_free(ctx);
}

// Bias, GELU and an added tensor in one node: the bits of the three nodes it replaces, on any
// number of threads; ggml's nodes where the bias or the added tensor do not fit.
TEST(Gelu, BiasGeluNodeGivesTheBitsOfAddGeluAddOnEveryThreadCount) {
    ggml_init_params ip{size_t(32) << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    auto fill = [&](int64_t ne0, int64_t ne1, float step) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        float* d = static_cast<float*>(t->data);
        // (i·37) % 211 cycles through 0..210, and subtracting 105·step centres the values on zero;
        // with step 0.05 they span −5.25 to 5.25.
        for (int64_t i = 0; i < ne0 * ne1; ++i) d[i] = float((i * 37) % 211) * step - 105.0f * step;
        return t;
    };
    auto run = [&](ggml_tensor* t, int threads) {
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, t);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
        const float* d = static_cast<const float*>(t->data);
        return std::vector<float>(d, d + ggml_nelements(t));
    };
    const int64_t shapes[][2] = {{384, 13}, {1536, 3}, {7, 5}};
    for (const auto& s : shapes) {
        ggml_tensor* x = fill(s[0], s[1], 0.05f);
        ggml_tensor* b = fill(s[0], 1, 0.01f);
        ggml_tensor* post = fill(s[0], s[1], 0.3f);
        for (bool with_post : {false, true}) {
            ggml_tensor* fused = bias_gelu_erf(ctx, x, b, with_post ? post : nullptr);
            EXPECT_EQ(fused->op, GGML_OP_CUSTOM);
            // The unfused reference add → gelu → add is run on one thread and compared bit for bit
            // against the fused node at 1, 2, 4 and 7 threads.
            ggml_tensor* ref = gelu_erf(ctx, ggml_add(ctx, x, b));
            if (with_post) ref = ggml_add(ctx, ref, post);
            const std::vector<float> want = run(ref, 1);
            for (int threads : {1, 2, 4, 7}) {
                const std::vector<float> got = run(fused, threads);
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)))
                    << s[0] << "x" << s[1] << " post " << with_post << " threads " << threads;
            }
        }
    }
    // Shapes that must not take the fused CUSTOM node: a bias with four rows, a one-row added
    // tensor for a four-row x, and no bias at all.
    ggml_tensor* x = fill(16, 4, 0.1f);
    ggml_tensor* wide_b = fill(16, 4, 0.1f);
    EXPECT_EQ(bias_gelu_erf(ctx, x, wide_b)->op, GGML_OP_MAP_CUSTOM1);
    EXPECT_EQ(bias_gelu_erf(ctx, x, fill(16, 1, 0.1f), fill(16, 1, 0.1f))->op, GGML_OP_ADD);
    EXPECT_EQ(bias_gelu_erf(ctx, x, nullptr)->op, GGML_OP_MAP_CUSTOM1);
    ggml_free(ctx);
}

} // namespace
