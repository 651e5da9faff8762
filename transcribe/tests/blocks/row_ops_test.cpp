// The fused row nodes: layer norm against a double-precision reference, the bias-and-residual add
// and the channels-first patches against the ggml operations they replace (same bits), every
// node on several thread counts (same bits), and the fallbacks for inputs a node does not take.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/gelu.h"
#include "blocks/row_ops.h"
#include "ggml-cpu.h"

namespace {

using namespace transcribe::blocks;

// Owns one ggml context with a 64 MiB pool that also allocates tensor data, so the tests can write
// inputs and read outputs through `data` directly. Copying is deleted so the context is freed
// exactly once.
struct Ctx {
    ggml_context* ctx;
    Ctx() {
        ggml_init_params ip{size_t(64) << 20, nullptr, false};
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
};

// Makes an F32 tensor of shape `ne` and fills every element from a normal distribution with mean
// `offset` and standard deviation `scale`. The same seed always gives the same values.
ggml_tensor* filled(ggml_context* ctx, std::vector<int64_t> ne, uint32_t seed, float scale, float offset = 0.0f) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, int(ne.size()), ne.data());
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(offset, scale);
    auto* p = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) p[i] = d(rng);
    return t;
}

// Computes `out` on `threads` threads and returns its values as floats.
std::vector<float> compute(ggml_context* ctx, ggml_tensor* out, int threads) {
    // Each call builds a new graph from the same context's pool, so every compute of a case uses
    // up more of its 64 MiB.
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
    std::vector<float> v(size_t(ggml_nelements(out)));
    // F16 outputs, as from the F16 patch cases, are widened to float so that every comparison
    // works on one type; widening F16 to F32 loses nothing, so comparing bits still holds.
    if (out->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(out->data), v.data(), int64_t(v.size()));
    } else {
        std::memcpy(v.data(), out->data, v.size() * sizeof(float));
    }
    return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bytes rather than values, so even a sign change on zero or a different NaN counts
    // as a mismatch.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// 7 divides none of the row counts used below, and 3 divides only some of them, so work is split
// unevenly across threads.
const int k_threads[] = {1, 3, 4, 7};

struct NormCase {
    int64_t ne0, rows;
    bool bias;
    float offset; // a large mean shows summation that loses the variance
};

TEST(RowOps, LayerNormMatchesDoubleReferenceOnEveryThreadCount) {
    // The widths include 1, 17 and 35. At width 1 every row equals its own mean, so the output is
    // just the bias, or 0. The 30.0 offset checks the variance when the mean dwarfs the spread.
    const NormCase cases[] = {{384, 9, true, 0.0f}, {768, 4, true, 30.0f}, {17, 5, false, 0.0f},
                              {1, 3, true, 2.0f},   {35, 2, true, -4.0f}, {1280, 3, false, 0.5f}};
    for (const NormCase& c : cases) {
        SCOPED_TRACE("ne0=" + std::to_string(c.ne0) + " rows=" + std::to_string(c.rows));
        Ctx cx;
        ggml_tensor* x = filled(cx.ctx, {c.ne0, c.rows}, 1, 2.0f, c.offset);
        ggml_tensor* w = filled(cx.ctx, {c.ne0}, 2, 1.0f, 1.0f);
        ggml_tensor* b = c.bias ? filled(cx.ctx, {c.ne0}, 3, 0.5f) : nullptr;
        // The 1e-5 epsilon must match the one in the reference `rstd` below.
        ggml_tensor* y = layer_norm_affine(cx.ctx, x, w, b, 1e-5f);
        EXPECT_EQ(y->op, GGML_OP_CUSTOM);
        const std::vector<float> one = compute(cx.ctx, y, 1);
        const auto* xd = static_cast<const float*>(x->data);
        const auto* wd = static_cast<const float*>(w->data);
        for (int64_t r = 0; r < c.rows; ++r) {
            const float* row = xd + r * c.ne0;
            // The double reference uses two passes, mean first and then the centred sum of
            // squares, with population variance (divided by ne0).
            double mean = 0, var = 0;
            for (int64_t i = 0; i < c.ne0; ++i) mean += row[i];
            mean /= double(c.ne0);
            for (int64_t i = 0; i < c.ne0; ++i) var += (row[i] - mean) * (row[i] - mean);
            const double rstd = 1.0 / std::sqrt(var / double(c.ne0) + 1e-5);
            for (int64_t i = 0; i < c.ne0; ++i) {
                const double want =
                    (row[i] - mean) * rstd * wd[i] + (b ? static_cast<const float*>(b->data)[i] : 0.0);
                // The tolerance is 2e-6*(1 + |want|); for want = 3.0 that allows 8e-6.
                ASSERT_NEAR(one[size_t(r * c.ne0 + i)], want, 2e-6 * (1.0 + std::fabs(want))) << "r=" << r << " i=" << i;
            }
        }
        // The same node `y` is recomputed on each thread count and must repeat the one-thread
        // result bit for bit.
        for (int t : k_threads) EXPECT_TRUE(same_bits(compute(cx.ctx, y, t), one)) << t << " threads";
    }
}

TEST(RowOps, LayerNormFallsBackToGgmlForStridedInputOrOtherWeights) {
    Ctx cx;
    ggml_tensor* x = filled(cx.ctx, {64, 6}, 4, 1.0f);
    ggml_tensor* w = filled(cx.ctx, {32}, 5, 1.0f, 1.0f);
    ggml_tensor* b = filled(cx.ctx, {32}, 6, 1.0f);
    // A 32-wide view into 64-wide rows keeps the parent's row stride, so its rows are not
    // contiguous; `ggml_cont` makes a packed copy of the same values.
    ggml_tensor* strided_x = ggml_view_2d(cx.ctx, x, 32, 6, x->nb[1], 0);
    ggml_tensor* packed_x = ggml_cont(cx.ctx, strided_x);
    ggml_tensor* fused = layer_norm_affine(cx.ctx, packed_x, w, b, 1e-5f);
    ggml_tensor* strided = layer_norm_affine(cx.ctx, strided_x, w, b, 1e-5f);
    // `ggml_repeat` expands the weight to the full 32×6 input shape; a weight that is not one row
    // wide also makes the node fall back.
    ggml_tensor* full_w = layer_norm_affine(cx.ctx, packed_x, ggml_repeat(cx.ctx, w, packed_x), b, 1e-5f);
    EXPECT_EQ(fused->op, GGML_OP_CUSTOM);
    // Both fallbacks end in an ADD node, where the fused form is one custom node.
    EXPECT_EQ(strided->op, GGML_OP_ADD);
    EXPECT_EQ(full_w->op, GGML_OP_ADD);
    // The fallbacks take another path, so they are held to 1e-5 of the fused result rather than to
    // its bits.
    const std::vector<float> want = compute(cx.ctx, fused, 2);
    for (ggml_tensor* t : {strided, full_w}) {
        const std::vector<float> got = compute(cx.ctx, t, 2);
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f);
    }
}

TEST(RowOps, BiasAndResidualGiveTheBitsOfTwoGgmlAddsOnEveryThreadCount) {
    const int64_t shapes[][3] = {{384, 11, 1}, {5, 3, 2}, {1536, 2, 1}};
    for (const auto& s : shapes) {
        Ctx cx;
        ggml_tensor* res = filled(cx.ctx, {s[0], s[1], s[2]}, 7, 3.0f);
        ggml_tensor* y = filled(cx.ctx, {s[0], s[1], s[2]}, 8, 1e-3f);
        // The magnitudes differ widely (3, 1e-3, 1e4), so rounding depends on the order of the
        // additions. Matching bits therefore shows the fused node computes res + (y + b), in that
        // order.
        ggml_tensor* b = filled(cx.ctx, {s[0]}, 9, 1e4f);
        ggml_tensor* fused = add_bias_residual(cx.ctx, res, y, b);
        EXPECT_EQ(fused->op, GGML_OP_CUSTOM);
        const std::vector<float> want = compute(cx.ctx, ggml_add(cx.ctx, res, ggml_add(cx.ctx, y, b)), 1);
        for (int t : k_threads) EXPECT_TRUE(same_bits(compute(cx.ctx, fused, t), want)) << s[0] << " " << t;
    }
}

TEST(RowOps, BiasAndResidualFallBackForBroadcastOrMissingBias) {
    Ctx cx;
    ggml_tensor* res = filled(cx.ctx, {8, 4}, 10, 1.0f);
    // `y` has one row, broadcast over the four rows of `res`. The fused node does not take
    // broadcasts, yet the fallback must still give the same bits as the two adds.
    ggml_tensor* y = filled(cx.ctx, {8, 1}, 11, 1.0f);
    ggml_tensor* b = filled(cx.ctx, {8}, 12, 1.0f);
    ggml_tensor* broadcast = add_bias_residual(cx.ctx, res, y, b);
    EXPECT_EQ(broadcast->op, GGML_OP_ADD);
    EXPECT_TRUE(same_bits(compute(cx.ctx, broadcast, 2),
                          compute(cx.ctx, ggml_add(cx.ctx, res, ggml_add(cx.ctx, y, b)), 1)));
    // With no bias the result is a single ggml add of the two inputs.
    ggml_tensor* no_bias = add_bias_residual(cx.ctx, res, res, nullptr);
    EXPECT_EQ(no_bias->op, GGML_OP_ADD);
    EXPECT_TRUE(same_bits(compute(cx.ctx, no_bias, 2), compute(cx.ctx, ggml_add(cx.ctx, res, res), 1)));
}

struct PatchCase {
    int64_t channels, frames;
    int k, stride, padding;
    ggml_type type;
};

TEST(RowOps, ChannelsFirstPatchesEqualIm2colOfTheTransposedSequence) {
    // The output length is (T + 2p - k)/s + 1. For example {7, 12, 5, 3, 2} gives (12 + 4 - 5)/3 +
    // 1 = 4. The cases also cover 31 and 30 frames at stride 2, an even kernel with no padding,
    // and two frames against a 3-tap kernel.
    const PatchCase cases[] = {{80, 50, 3, 1, 1, GGML_TYPE_F32}, {384, 31, 3, 2, 1, GGML_TYPE_F32},
                               {384, 30, 3, 2, 1, GGML_TYPE_F16}, {7, 12, 5, 3, 2, GGML_TYPE_F32},
                               {6, 9, 4, 1, 0, GGML_TYPE_F16},   {3, 2, 3, 1, 1, GGML_TYPE_F32}};
    for (const PatchCase& c : cases) {
        SCOPED_TRACE("C=" + std::to_string(c.channels) + " T=" + std::to_string(c.frames) + " k=" + std::to_string(c.k) +
                     " s=" + std::to_string(c.stride) + " p=" + std::to_string(c.padding));
        Ctx cx;
        // The input is channels-first: ne0 is channels, so each frame's channels sit together in
        // memory.
        ggml_tensor* x = filled(cx.ctx, {c.channels, c.frames}, 13, 1.0f);
        // The kernel only gives `ggml_im2col` its tap count, channel count and output type; its
        // data is never filled.
        ggml_tensor* kernel = ggml_new_tensor_3d(cx.ctx, c.type, c.k, c.channels, 2);
        ggml_tensor* fused = channels_first_patches(cx.ctx, x, c.k, c.stride, c.padding, c.type);
        EXPECT_EQ(fused->op, GGML_OP_CUSTOM);
        // The reference transposes to frames-first, packs that, and runs a 1-D im2col with
        // dilation 1.
        ggml_tensor* ref = ggml_im2col(cx.ctx, kernel, ggml_cont(cx.ctx, ggml_transpose(cx.ctx, x)), c.stride, 0,
                                       c.padding, 0, 1, 0, false, c.type);
        // An ASSERT failure here ends the whole test, not just this case.
        ASSERT_EQ(fused->ne[0], ref->ne[0]);
        ASSERT_EQ(fused->ne[1], ref->ne[1]);
        const std::vector<float> want = compute(cx.ctx, ref, 1);
        for (int t : k_threads) EXPECT_TRUE(same_bits(compute(cx.ctx, fused, t), want)) << t << " threads";
    }
}

TEST(RowOps, ChannelsFirstPatchesOfAStridedSequenceGoThroughIm2col) {
    Ctx cx;
    ggml_tensor* full = filled(cx.ctx, {10, 20}, 14, 1.0f);
    // Taking 6 of the 10 channels per frame keeps the parent's stride, so the sequence is not
    // contiguous.
    ggml_tensor* x = ggml_view_2d(cx.ctx, full, 6, 20, full->nb[1], 0);
    ggml_tensor* cols = channels_first_patches(cx.ctx, x, 3, 2, 1, GGML_TYPE_F32);
    // A strided input must not get the custom node, yet the result must equal the fused node's
    // output on the packed copy, bit for bit.
    EXPECT_NE(cols->op, GGML_OP_CUSTOM);
    ggml_tensor* packed = channels_first_patches(cx.ctx, ggml_cont(cx.ctx, x), 3, 2, 1, GGML_TYPE_F32);
    EXPECT_TRUE(same_bits(compute(cx.ctx, cols, 2), compute(cx.ctx, packed, 2)));
}

} // namespace
