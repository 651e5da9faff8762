// The fused conformer nodes against sums in double computed here, on several thread counts
// (identical bits), and the inputs each builder refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "blocks/conformer_kernels.h"
#include "ggml-cpu.h"
#include "random_weights.h"

namespace transcribe::conformer {
namespace {

// Short names used by the case tables below.
constexpr ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16;
// Every node runs on each of these counts, and the 3- and 4-thread results must equal the 1-thread
// result bit for bit.
const int kThreads[] = {1, 3, 4};

// Owns one ggml arena for a single case. Every tensor, graph and work buffer of that case lives in
// it and is released when the Context leaves scope.
struct Context {
    ggml_context* ctx;
    Context() {
        // A 64 MiB arena with no_alloc false, so each new tensor gets its data at once and tests
        // can write t->data directly.
        ggml_init_params ip{size_t(64) << 20, nullptr, false};
        ctx = ggml_init(ip);
    }
    ~Context() { ggml_free(ctx); }
};

// A tensor holding `values` (rounded to half precision for F16); `values` takes the rounding
// so a reference sees what the node sees.
ggml_tensor* tensor(ggml_context* ctx, ggml_type type, std::vector<int64_t> ne, std::vector<float>& values) {
    // Pads the shape to four dimensions with ones, so callers can pass one to four sizes.
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    // `values` must hold exactly the tensor's element count, since both conversions and the copy
    // take their length from it.
    if (type == F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), int64_t(values.size()));
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), values.data(), int64_t(values.size()));
    } else {
        std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    }
    return t;
}

// Builds a fresh graph in ctx for each call, runs it on `threads` threads and returns the node's
// values as floats. Repeated calls keep taking arena memory.
std::vector<float> compute(ggml_context* ctx, ggml_tensor* node, int threads) {
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, node);
    // EXPECT rather than ASSERT, so a failed run still has its output read and compared.
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(node)));
    if (node->type == F16)
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(node->data), out.data(), int64_t(out.size()));
    else
        std::memcpy(out.data(), node->data, out.size() * sizeof(float));
    return out;
}

// Runs the node on every thread count: each result equals the first bit for bit, which is
// compared with `want` (-inf where want is -inf, else within tol of the largest |want|).
void expect_matches(ggml_context* ctx, ggml_tensor* node, const std::vector<double>& want, double tol,
                    const std::string& name) {
    ASSERT_NE(node, nullptr) << name;
    std::vector<float> first;
    for (int threads : kThreads) {
        const std::vector<float> got = compute(ctx, node, threads);
        // The first run (1 thread) becomes the reference for the others.
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(0, std::memcmp(first.data(), got.data(), got.size() * sizeof(float)))
                << name << ": " << threads << " threads";
        }
    }
    ASSERT_EQ(first.size(), want.size()) << name;
    // The floor keeps the bound positive when every finite want is zero. Example: tol 2e-6 with a
    // largest |want| of 5 allows an error of 1e-5 everywhere.
    double scale = 1e-30;
    for (double v : want)
        if (std::isfinite(v)) scale = std::max(scale, std::fabs(v));
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        // Infinite targets must be matched exactly, sign included. They are also left out of both
        // the scale and the worst error.
        if (std::isinf(want[i])) {
            EXPECT_EQ(double(first[i]), want[i]) << name << " at " << i;
            continue;
        }
        worst = std::max(worst, std::fabs(double(first[i]) - want[i]));
    }
    EXPECT_LE(worst, tol * scale) << name << ", largest value " << scale;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Stride-2 3x3 convolutions ---------------------------------------------------------------

struct StrideCase {
    // Each case picks one of the two builders and a shape. c is the output channel count, and also
    // the input channel count when depthwise.
    const char* name;
    // True runs fused_depthwise_s2 on a channels-last input. False runs fused_conv0_relu on a
    // one-channel image and applies ReLU.
    bool depthwise;
    int64_t w, h, c, b;
    int pad;
    ggml_type weights;
    bool bias;
};

// Covers pads 0 to 2, F16 weights, batches, odd widths, a missing bias, 37 channels, and a 3x3
// image with pad 0 that gives a single 1x1 output.
const StrideCase kStrideCases[] = {
    {"Conv0Pad1", false, 20, 13, 5, 1, 1, F32, true},
    {"Conv0Pad2F16Batched", false, 17, 9, 3, 2, 2, F16, true},
    {"Conv0OddNoBiasManyChannels", false, 33, 7, 37, 1, 1, F32, false},
    {"DepthwisePad1", true, 16, 11, 21, 1, 1, F32, true},
    {"DepthwisePad2F16Batched", true, 19, 8, 3, 2, 2, F16, false},
    {"DepthwiseNarrow", true, 3, 3, 2, 1, 0, F32, true},
};

TEST(ConformerKernels, StrideTwoConvolutionsMatchSumsInDouble) {
    for (const StrideCase& c : kStrideCases) {
        Context cx;
        // The first convolution reads a single input channel, while the depthwise one reads one
        // plane per output channel.
        const int64_t in_c = c.depthwise ? c.c : 1;
        std::vector<float> xv = testkit::random_normal(size_t(c.w * c.h * in_c * c.b), 3, 1.0f);
        // Nine taps per channel, read below as ch * 9 + ky * 3 + kx, matching the [3, 3, 1, C]
        // tensor.
        std::vector<float> wv = testkit::random_normal(size_t(9 * c.c), 4, 0.5f);
        std::vector<float> bv = testkit::random_normal(size_t(c.c), 5, 0.5f);
        // The first convolution reads [W, H, 1, B]; the depthwise one channels last, [C, W, H, B].
        ggml_tensor* x = c.depthwise ? tensor(cx.ctx, F32, {c.c, c.w, c.h, c.b}, xv)
                                     : tensor(cx.ctx, F32, {c.w, c.h, 1, c.b}, xv);
        ggml_tensor* w = tensor(cx.ctx, c.weights, {3, 3, 1, c.c}, wv);
        ggml_tensor* b = c.bias ? tensor(cx.ctx, F32, {c.c}, bv) : nullptr;
        ggml_tensor* y =
            c.depthwise ? fused_depthwise_s2(cx.ctx, w, b, x, c.pad) : fused_conv0_relu(cx.ctx, w, b, x, c.pad);
        // Output size of a stride-2 3x3 window. For Conv0Pad1, w = 20 gives (20 + 2 - 3) / 2 + 1 =
        // 10 and h = 13 gives 7.
        const int64_t ow = (c.w + 2 * c.pad - 3) / 2 + 1, oh = (c.h + 2 * c.pad - 3) / 2 + 1;
        // Input index in the reference's own layout: channel innermost for depthwise, a plain
        // image otherwise.
        auto input = [&](int64_t bi, int64_t ch, int64_t yy, int64_t xx) {
            return c.depthwise ? xv[size_t(((bi * c.h + yy) * c.w + xx) * c.c + ch)]
                               : xv[size_t((bi * c.h + yy) * c.w + xx)];
        };
        std::vector<double> want;
        // The loops run in the node's memory order, channel fastest and then column, row and
        // batch, so `want` lines up with y's [C, OW, OH, B].
        for (int64_t bi = 0; bi < c.b; ++bi)
            for (int64_t r = 0; r < oh; ++r)
                for (int64_t col = 0; col < ow; ++col)
                    for (int64_t ch = 0; ch < c.c; ++ch) {
                        double acc = c.bias ? bv[size_t(ch)] : 0.0;
                        for (int ky = 0; ky < 3; ++ky)
                            for (int kx = 0; kx < 3; ++kx) {
                                // Tap position in the input. Taps that fall outside the image are
                                // skipped, which is zero padding.
                                const int64_t yy = 2 * r + ky - c.pad, xx = 2 * col + kx - c.pad;
                                if (yy < 0 || yy >= c.h || xx < 0 || xx >= c.w) continue;
                                acc += double(wv[size_t(ch * 9 + ky * 3 + kx)]) * input(bi, ch, yy, xx);
                            }
                        // Only the first convolution applies ReLU.
                        want.push_back(c.depthwise ? acc : std::max(acc, 0.0));
                    }
        ASSERT_NE(y, nullptr) << c.name;
        // Both builders put channels first in the output, which is the depthwise builder's input
        // layout.
        EXPECT_EQ(y->ne[0], c.c);
        EXPECT_EQ(y->ne[1], ow);
        EXPECT_EQ(y->ne[2], oh);
        expect_matches(cx.ctx, y, want, 2e-6, c.name);
    }
}

// The first convolution and the next depthwise one as one node: the values of the two nodes,
// bit for bit.
TEST(ConformerKernels, FirstTwoConvolutionsInOneNodeEqualTheTwoNodes) {
    // Each case sets the shape and pad shared by both convolutions, plus a bias switch for each.
    struct Case {
        const char* name;
        int64_t w, h, c, b;
        int pad;
        ggml_type weights;
        bool bias0, bias1;
    };
    // In SmallestImage, a 7x7 image with pad 0 gives a 3x3 first output and a 1x1 second output,
    // the least the chain can take.
    const Case cases[] = {
        {"Pad1", 20, 13, 5, 1, 1, F32, true, true},
        {"Pad2F16Batched", 17, 11, 3, 2, 2, F16, true, false},
        {"OddNoBiasesManyChannels", 33, 9, 37, 1, 1, F32, false, false},
        {"SmallestImage", 7, 7, 4, 3, 0, F32, false, true},
    };
    for (const Case& c : cases) {
        Context cx;
        std::vector<float> xv = testkit::random_normal(size_t(c.w * c.h * c.b), 22, 1.0f);
        std::vector<float> w0v = testkit::random_normal(size_t(9 * c.c), 23, 0.5f);
        std::vector<float> w1v = testkit::random_normal(size_t(9 * c.c), 24, 0.5f);
        std::vector<float> b0v = testkit::random_normal(size_t(c.c), 25, 0.5f);
        std::vector<float> b1v = testkit::random_normal(size_t(c.c), 26, 0.5f);
        ggml_tensor* x = tensor(cx.ctx, F32, {c.w, c.h, 1, c.b}, xv);
        ggml_tensor* w0 = tensor(cx.ctx, c.weights, {3, 3, 1, c.c}, w0v);
        ggml_tensor* w1 = tensor(cx.ctx, c.weights, {3, 3, 1, c.c}, w1v);
        ggml_tensor* b0 = c.bias0 ? tensor(cx.ctx, F32, {c.c}, b0v) : nullptr;
        ggml_tensor* b1 = c.bias1 ? tensor(cx.ctx, F32, {c.c}, b1v) : nullptr;
        // The chained two-node graph works because the first node's [C, OW, OH, B] output is the
        // depthwise node's input form.
        ggml_tensor* two = fused_depthwise_s2(cx.ctx, w1, b1, fused_conv0_relu(cx.ctx, w0, b0, x, c.pad), c.pad);
        ASSERT_NE(two, nullptr) << c.name;
        // Computed once on one thread. Its floats become the exact target for the single node.
        const std::vector<float> separate = compute(cx.ctx, two, 1);
        ggml_tensor* one = fused_conv0_relu_depthwise_s2(cx.ctx, w0, b0, x, w1, b1, c.pad);
        ASSERT_NE(one, nullptr) << c.name;
        ASSERT_TRUE(ggml_are_same_shape(one, two)) << c.name;
        // Tolerance 0 demands equal values, and expect_matches also runs the single node on each
        // thread count.
        expect_matches(cx.ctx, one, std::vector<double>(separate.begin(), separate.end()), 0.0, c.name);
    }
}

// Convolution module --------------------------------------------------------------------

enum class MaskKind { None, PerBatch, Shared };

// Each case sets channels d, frames t, batch b, kernel k, and the taps left of the centre, `left`.
struct TailCase {
    const char* name;
    int64_t d, t, b;
    int k, left;
    ggml_type weights;
    bool bias;
    MaskKind mask;
    bool pw_bias = false; // the first product's bias added in the node
};

// The taps read offsets -left to k - 1 - left. So left 3 with k 4 is causal, left 0 looks only
// right, and k 9 over 3 frames reaches past both ends.
const TailCase kTailCases[] = {
    {"Symmetric", 37, 11, 1, 5, 2, F32, true, MaskKind::None},
    {"CausalF16Batched", 16, 9, 2, 4, 3, F16, true, MaskKind::PerBatch},
    {"RightOnlySharedMask", 24, 6, 3, 3, 0, F32, false, MaskKind::Shared},
    {"KernelLongerThanSequence", 33, 3, 2, 9, 4, F32, true, MaskKind::PerBatch},
    {"ProductBiasMasked", 21, 10, 2, 5, 2, F32, true, MaskKind::PerBatch, true},
    {"ProductBiasNoOtherBias", 40, 7, 1, 3, 1, F16, false, MaskKind::None, true},
};

TEST(ConformerKernels, ConvModuleTailMatchesSumsInDouble) {
    for (const TailCase& c : kTailCases) {
        Context cx;
        // Each frame holds 2 * d values: the first d are the values and the last d the gates.
        std::vector<float> pv = testkit::random_normal(size_t(2 * c.d * c.t * c.b), 6, 2.0f);
        std::vector<float> wv = testkit::random_normal(size_t(c.k * c.d), 7, 0.5f);
        std::vector<float> bv = testkit::random_normal(size_t(c.d), 8, 0.5f);
        std::vector<float> sc = testkit::random_uniform(size_t(c.d), 9, 0.5f, 2.0f);
        std::vector<float> sh = testkit::random_normal(size_t(c.d), 10, 0.5f);
        std::vector<float> pb = testkit::random_normal(size_t(2 * c.d), 16, 1.0f);
        const int64_t mask_b = c.mask == MaskKind::PerBatch ? c.b : 1;
        std::vector<float> mv(size_t(c.t * mask_b), 1.0f);
        // Every third entry is masked. Indices run across batches, so with t = 10 the second batch
        // masks frames 2, 5 and 8.
        for (size_t i = 0; i < mv.size(); i += 3) mv[i] = 0.0f;
        ConvModuleTail tail;
        ggml_tensor* p = tensor(cx.ctx, F32, {2 * c.d, c.t, c.b}, pv);
        tail.dw_w = tensor(cx.ctx, c.weights, {c.k, 1, c.d}, wv);
        tail.dw_b = c.bias ? tensor(cx.ctx, F32, {c.d}, bv) : nullptr;
        tail.scale = tensor(cx.ctx, F32, {c.d}, sc);
        tail.shift = tensor(cx.ctx, F32, {c.d}, sh);
        // A shared mask has one row of t values for all batches. A per-batch mask has one row per
        // batch.
        tail.mask = c.mask == MaskKind::None ? nullptr : tensor(cx.ctx, F32, {c.t, 1, mask_b}, mv);
        tail.left = c.left;
        tail.pw_b = c.pw_bias ? tensor(cx.ctx, F32, {2 * c.d}, pb) : nullptr;
        // Frames outside the sequence give zero. The mask scales the gated value before the
        // convolution, so a masked frame adds nothing to its neighbours.
        auto gated = [&](int64_t bi, int64_t t, int64_t ch) {
            if (t < 0 || t >= c.t) return 0.0;
            const float* row = &pv[size_t((bi * c.t + t) * 2 * c.d)];
            const double m = tail.mask ? mv[size_t((mask_b > 1 ? bi * c.t : 0) + t)] : 1.0;
            // The product bias, when present, is added to both halves before the gate.
            const double a = double(row[ch]) + (c.pw_bias ? pb[size_t(ch)] : 0.0);
            const double g = double(row[c.d + ch]) + (c.pw_bias ? pb[size_t(c.d + ch)] : 0.0);
            return a * sigmoid(g) * m;
        };
        std::vector<double> want;
        for (int64_t bi = 0; bi < c.b; ++bi)
            for (int64_t t = 0; t < c.t; ++t)
                for (int64_t ch = 0; ch < c.d; ++ch) {
                    double u = c.bias ? bv[size_t(ch)] : 0.0;
                    // Depthwise taps are read as ch * k + j, matching the [k, 1, d] weight tensor.
                    for (int j = 0; j < c.k; ++j) u += double(wv[size_t(ch * c.k + j)]) * gated(bi, t + j - c.left, ch);
                    // A per-channel affine step and then swish, v times sigmoid(v). The outputs go
                    // in [d, t, b] order.
                    const double v = u * sc[size_t(ch)] + sh[size_t(ch)];
                    want.push_back(v * sigmoid(v));
                }
        expect_matches(cx.ctx, fused_glu_depthwise_swish(cx.ctx, p, tail), want, 2e-6, c.name);
    }
}

// Feed-forward half-step --------------------------------------------------------------------

struct RowCase {
    const char* name;
    int64_t n, rows, b;
    bool bias;
};

// Row widths 67, 33 and 7, with one row up to 23 rows and with and without a bias.
const RowCase kRowCases[] = {
    {"WideBiased", 67, 5, 2, true},
    {"OneRowNoBias", 33, 1, 1, false},
    {"ManyShortRows", 7, 23, 1, true},
};

TEST(ConformerKernels, BiasSwishMatchesDouble) {
    for (const RowCase& c : kRowCases) {
        Context cx;
        std::vector<float> yv = testkit::random_normal(size_t(c.n * c.rows * c.b), 17, 4.0f);
        std::vector<float> bv = testkit::random_normal(size_t(c.n), 18, 1.0f);
        ggml_tensor* y = tensor(cx.ctx, F32, {c.n, c.rows, c.b}, yv);
        ggml_tensor* b = c.bias ? tensor(cx.ctx, F32, {c.n}, bv) : nullptr;
        std::vector<double> want;
        for (size_t i = 0; i < yv.size(); ++i) {
            // The bias repeats along each row, indexed by position modulo the row width.
            const double v = double(yv[i]) + (c.bias ? bv[i % size_t(c.n)] : 0.0);
            want.push_back(v * sigmoid(v));
        }
        expect_matches(cx.ctx, fused_bias_swish(cx.ctx, y, b), want, 1e-6, c.name);
    }
}

// A broken file's NaN weights reach the swish's exp: NaN comes out as NaN, infinities stay
// infinite or vanish as the limits say, and the finite values beside them keep their bits.
TEST(ConformerKernels, SwishOfNonFiniteValuesIsDefined) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    Context cx;
    // Standard deviation 30 puts many values deep in both tails of the sigmoid.
    std::vector<float> clean = testkit::random_normal(48, 21, 30.0f);
    std::vector<float> hostile = clean;
    const size_t n_nan = 5, n_pos = 17, n_neg = 33, n_nan_neg = 40;
    hostile[n_nan] = nan;
    // A NaN with its sign bit set.
    hostile[n_nan_neg] = -nan;
    hostile[n_pos] = inf;
    hostile[n_neg] = -inf;
    // The clean values, shaped [48] rather than [16, 3], give the target bits. A different row
    // split must leave finite results unchanged.
    const std::vector<float> want = compute(cx.ctx, fused_bias_swish(cx.ctx, tensor(cx.ctx, F32, {48}, clean), nullptr), 1);
    ggml_tensor* node = fused_bias_swish(cx.ctx, tensor(cx.ctx, F32, {16, 3}, hostile), nullptr);
    ASSERT_NE(node, nullptr);
    for (int threads : kThreads) {
        const std::vector<float> got = compute(cx.ctx, node, threads);
        for (size_t i = 0; i < got.size(); ++i) {
            if (i == n_nan || i == n_nan_neg)
                EXPECT_TRUE(std::isnan(got[i])) << i;
            else if (i == n_pos)
                EXPECT_EQ(got[i], inf);
            else if (i == n_neg)
                EXPECT_FALSE(std::isnan(got[i]) || got[i] > 0.0f) << got[i];
            else
                EXPECT_EQ(0, std::memcmp(&got[i], &want[i], sizeof(float))) << i << " on " << threads << " threads";
        }
    }
}

// x + 0.5 (y + b) has the bits of ggml's add, scale and add, on every thread count.
TEST(ConformerKernels, HalfResidualEqualsGgmlsAddScaleAdd) {
    for (const RowCase& c : kRowCases) {
        Context cx;
        std::vector<float> xv = testkit::random_normal(size_t(c.n * c.rows * c.b), 19, 1.0f);
        std::vector<float> yv = testkit::random_normal(size_t(c.n * c.rows * c.b), 20, 3.0f);
        std::vector<float> bv = testkit::random_normal(size_t(c.n), 21, 1.0f);
        ggml_tensor* x = tensor(cx.ctx, F32, {c.n, c.rows, c.b}, xv);
        ggml_tensor* y = tensor(cx.ctx, F32, {c.n, c.rows, c.b}, yv);
        ggml_tensor* b = c.bias ? tensor(cx.ctx, F32, {c.n}, bv) : nullptr;
        // The reference adds the bias to y, scales by 0.5 and then adds x, on one thread. The
        // fused node must round in the same order to match with tolerance 0.
        const std::vector<float> ggml_ops =
            compute(cx.ctx, ggml_add(cx.ctx, x, ggml_scale(cx.ctx, b ? ggml_add(cx.ctx, y, b) : y, 0.5f)), 1);
        std::vector<double> want(ggml_ops.begin(), ggml_ops.end());
        expect_matches(cx.ctx, fused_half_residual(cx.ctx, x, y, b), want, 0.0, c.name);
    }
}

// Position term -------------------------------------------------------------------------

enum class Extra { None, PerQuery, PerBatchKeyOnly, PerQueryAndBatch };

// Each case sets p table rows, tq queries, `keys` keys, heads, batch b, and the table row offset
// for query 0 against key 0.
struct PositionCase {
    const char* name;
    int64_t p, tq, keys, heads, b, offset;
    Extra mask, bias;
    ggml_type type;
    float scale;
};

// FullSquare has p = 2 * 7 - 1 and offset 6, so every r = 6 + j - i falls in 0 to 12.
// WindowF16Scaled keeps only |j - i| <= 2. CachedKeysMasked has more keys than queries.
const PositionCase kPositionCases[] = {
    {"FullSquare", 13, 7, 7, 2, 1, 6, Extra::None, Extra::None, F32, 1.0f},
    {"WindowF16Scaled", 5, 9, 9, 3, 2, 2, Extra::None, Extra::PerBatchKeyOnly, F16, 0.125f},
    {"CachedKeysMasked", 10, 4, 7, 2, 1, 3, Extra::PerQuery, Extra::None, F32, 1.0f},
    {"MaskAndBiasF16", 11, 6, 6, 2, 2, 5, Extra::PerQueryAndBatch, Extra::PerQueryAndBatch, F16, 0.35f},
    {"WindowWiderThanSequence", 21, 5, 5, 1, 1, 10, Extra::None, Extra::None, F32, 0.5f},
};

// Sets rows and batch even for None, so expected_term always has valid strides. The values are
// drawn for None as well but no tensor is made.
ggml_tensor* extra(ggml_context* ctx, Extra kind, const PositionCase& c, uint64_t seed, std::vector<float>& v,
                   int64_t& rows, int64_t& batch) {
    rows = kind == Extra::PerQuery || kind == Extra::PerQueryAndBatch ? c.tq : 1;
    batch = kind == Extra::PerBatchKeyOnly || kind == Extra::PerQueryAndBatch ? c.b : 1;
    v = testkit::random_normal(size_t(c.keys * rows * batch), seed, 1.0f);
    // Every fourth entry is minus infinity, so masked scores reach the output as minus infinity
    // and expect_matches checks them exactly.
    for (size_t i = 0; i < v.size(); i += 4) v[i] = -std::numeric_limits<float>::infinity();
    return kind == Extra::None ? nullptr : tensor(ctx, F32, {c.keys, rows, 1, batch}, v);
}

// The expected term for a case: score(b, h, i, r) for table row r = offset + j - i inside the
// table, plus mask and bias, times the scale; -inf outside.
struct Extras {
    // Host copies of the mask and bias, with their row and batch counts: m_ for the mask, a_ for
    // the bias.
    std::vector<float> mask, bias;
    int64_t m_rows = 1, m_batch = 1, a_rows = 1, a_batch = 1;
};

template <typename Score>
std::vector<double> expected_term(const PositionCase& c, const PositionTerm& term, const Extras& e, Score score) {
    std::vector<double> want;
    for (int64_t bi = 0; bi < c.b; ++bi)
        for (int64_t h = 0; h < c.heads; ++h)
            for (int64_t i = 0; i < c.tq; ++i)
                for (int64_t j = 0; j < c.keys; ++j) {
                    // For example, in FullSquare query 0 against key 0 reads table row 6.
                    const int64_t r = c.offset + j - i;
                    if (r < 0 || r >= c.p) {
                        want.push_back(-std::numeric_limits<double>::infinity());
                        continue;
                    }
                    double v = score(bi, h, i, r);
                    auto at = [&](int64_t rows, int64_t batch) {
                        // A dimension of size 1 is broadcast by reading index 0 in it.
                        return size_t(((batch > 1 ? bi : 0) * rows + (rows > 1 ? i : 0)) * c.keys + j);
                    };
                    if (term.mask) v += e.mask[at(e.m_rows, e.m_batch)];
                    if (term.bias) v += e.bias[at(e.a_rows, e.a_batch)];
                    // The scale multiplies the sum after mask and bias. A positive scale keeps
                    // minus infinity as it is.
                    want.push_back(v * c.scale);
                }
    return want;
}

// Distinct seeds 12 and 13 give the mask and bias different values. Their row and batch counts are
// written into `e` for expected_term.
PositionTerm term_for(ggml_context* ctx, const PositionCase& c, Extras& e) {
    PositionTerm term;
    term.n_keys = c.keys;
    term.offset = c.offset;
    term.mask = extra(ctx, c.mask, c, 12, e.mask, e.m_rows, e.m_batch);
    term.bias = extra(ctx, c.bias, c, 13, e.bias, e.a_rows, e.a_batch);
    term.scale = c.scale;
    term.type = c.type;
    return term;
}

TEST(ConformerKernels, PositionTermMatchesTheShiftedWindowedScores) {
    for (const PositionCase& c : kPositionCases) {
        Context cx;
        std::vector<float> bv = testkit::random_normal(size_t(c.p * c.tq * c.heads * c.b), 11, 3.0f);
        Extras e;
        const PositionTerm term = term_for(cx.ctx, c, e);
        // One score per table row for each query, head and batch: [P, Tq, H, B].
        ggml_tensor* bd = tensor(cx.ctx, F32, {c.p, c.tq, c.heads, c.b}, bv);
        const std::vector<double> want = expected_term(c, term, e, [&](int64_t bi, int64_t h, int64_t i, int64_t r) {
            return double(bv[size_t(((bi * c.heads + h) * c.tq + i) * c.p + r)]);
        });
        // F16 output carries only about three decimal digits, hence the looser bound.
        expect_matches(cx.ctx, fused_position_term(cx.ctx, bd, term), want, c.type == F16 ? 1e-3 : 1e-6, c.name);
    }
}

// The same term with the scores computed in the node from the table and the queries; the table
// comes as a strided view of [hd, H, P] as the attention builds it, and every other case takes
// the queries the same way, as a view of [hd, H, T_q, B].
TEST(ConformerKernels, PositionScoresMatchProductsInDouble) {
    // An odd head width.
    const int64_t hd = 19;
    bool strided_queries = true;
    for (const PositionCase& c : kPositionCases) {
        Context cx;
        std::vector<float> pv = testkit::random_normal(size_t(hd * c.heads * c.p), 14, 1.0f);
        std::vector<float> qv = testkit::random_normal(size_t(hd * c.tq * c.heads * c.b), 15, 1.0f);
        Extras e;
        const PositionTerm term = term_for(cx.ctx, c, e);
        ggml_tensor* table = tensor(cx.ctx, F32, {hd, c.heads, c.p}, pv);
        // A view over the [hd, H, P] table, not contiguous across its last two dimensions.
        ggml_tensor* pos = ggml_permute(cx.ctx, table, 0, 2, 1, 3); // [hd, P, H]
        // Toggled before each case, so cases 0, 2 and 4 get contiguous queries and cases 1 and 3
        // get the permuted view.
        strided_queries = !strided_queries;
        ggml_tensor* q = strided_queries ? ggml_permute(cx.ctx, tensor(cx.ctx, F32, {hd, c.heads, c.tq, c.b}, qv), 0,
                                                        2, 1, 3)
                                         : tensor(cx.ctx, F32, {hd, c.tq, c.heads, c.b}, qv);
        const std::vector<double> want = expected_term(c, term, e, [&](int64_t bi, int64_t h, int64_t i, int64_t r) {
            // Strided queries are stored [hd, H, Tq, B], so the head index sits inside the query
            // index.
            const size_t q_at = strided_queries ? size_t(((bi * c.tq + i) * c.heads + h) * hd)
                                                : size_t(((bi * c.heads + h) * c.tq + i) * hd);
            double v = 0;
            for (int64_t d = 0; d < hd; ++d)
                v += double(pv[size_t((r * c.heads + h) * hd + d)]) * qv[q_at + size_t(d)];
            return v;
        });
        // The node forms 19-term dot products itself, hence 1e-5 rather than 1e-6 for F32.
        expect_matches(cx.ctx, fused_position_scores(cx.ctx, pos, q, term), want, c.type == F16 ? 1e-3 : 1e-5,
                       c.name);
    }
}

// Refusals -------------------------------------------------------------------------------

TEST(ConformerKernels, InputsOutsideTheirFormGiveNull) {
    Context cx;
    ggml_context* ctx = cx.ctx;
    auto f32 = [&](std::vector<int64_t> ne) {
        ne.resize(4, 1);
        return ggml_new_tensor_4d(ctx, F32, ne[0], ne[1], ne[2], ne[3]);
    };
    // Shared inputs: 3x3 weights for 4 channels, a 16x12 one-channel image, and the same size as 4
    // channels-last planes.
    ggml_tensor* w3 = f32({3, 3, 1, 4});
    ggml_tensor* mel = f32({16, 12, 1, 1});
    ggml_tensor* planes = f32({4, 16, 12, 1});
    EXPECT_EQ(fused_conv0_relu(ctx, f32({5, 5, 1, 4}), nullptr, mel, 1), nullptr) << "5x5 kernel";
    EXPECT_EQ(fused_conv0_relu(ctx, w3, nullptr, f32({16, 12, 2, 1}), 1), nullptr) << "several input channels";
    EXPECT_EQ(fused_conv0_relu(ctx, w3, f32({3}), mel, 1), nullptr) << "bias of the wrong length";
    EXPECT_EQ(fused_depthwise_s2(ctx, w3, nullptr, f32({3, 16, 12, 1}), 1), nullptr) << "channel count";
    // The permuted view is not contiguous.
    EXPECT_EQ(fused_depthwise_s2(ctx, w3, nullptr, ggml_permute(ctx, planes, 0, 2, 1, 3), 1), nullptr)
        << "strided input";
    EXPECT_EQ(fused_depthwise_s2(ctx, w3, nullptr, planes, -1), nullptr) << "negative padding";
    // A 1x1 image with pad 0 cannot hold a 3x3 window.
    EXPECT_EQ(fused_depthwise_s2(ctx, w3, nullptr, f32({4, 1, 1, 1}), 0), nullptr) << "image smaller than the kernel";
    // The valid call succeeds, so each null below comes from the one input that changed.
    EXPECT_NE(fused_conv0_relu_depthwise_s2(ctx, w3, nullptr, mel, w3, nullptr, 1), nullptr);
    EXPECT_EQ(fused_conv0_relu_depthwise_s2(ctx, w3, nullptr, mel, f32({3, 3, 1, 5}), nullptr, 1), nullptr)
        << "depthwise channel count";
    // A 5x5 image with pad 0 gives a 2x2 first output, smaller than the second kernel.
    EXPECT_EQ(fused_conv0_relu_depthwise_s2(ctx, w3, nullptr, f32({5, 5, 1, 1}), w3, nullptr, 0), nullptr)
        << "first output smaller than the kernel";

    // A valid tail: d = 8, k = 5 and left 2, for a p of width 16 = 2 * 8 over 10 frames.
    ConvModuleTail tail;
    tail.dw_w = f32({5, 1, 8});
    tail.scale = f32({8});
    tail.shift = f32({8});
    tail.left = 2;
    ggml_tensor* p = f32({16, 10, 1});
    EXPECT_NE(fused_glu_depthwise_swish(ctx, p, tail), nullptr);
    EXPECT_EQ(fused_glu_depthwise_swish(ctx, f32({15, 10, 1}), tail), nullptr) << "odd width";
    EXPECT_EQ(fused_glu_depthwise_swish(ctx, f32({16, 10, 1, 2}), tail), nullptr) << "fourth dimension";
    ConvModuleTail wide = tail;
    wide.left = 5;
    // left equal to k would start the window beyond its own taps.
    EXPECT_EQ(fused_glu_depthwise_swish(ctx, p, wide), nullptr) << "padding beyond the kernel";
    ConvModuleTail short_mask = tail;
    short_mask.mask = f32({9, 1, 1});
    // Nine mask entries for ten frames.
    EXPECT_EQ(fused_glu_depthwise_swish(ctx, p, short_mask), nullptr) << "mask length";
    ConvModuleTail half_scale = tail;
    half_scale.scale = ggml_new_tensor_1d(ctx, F16, 8);
    EXPECT_EQ(fused_glu_depthwise_swish(ctx, p, half_scale), nullptr) << "F16 scale";
    ConvModuleTail short_pw_bias = tail;
    short_pw_bias.pw_b = f32({8});
    // The product bias must cover both halves, 2 * d values.
    EXPECT_EQ(fused_glu_depthwise_swish(ctx, p, short_pw_bias), nullptr) << "product bias of D values";

    ggml_tensor* rows = f32({8, 3, 1, 1});
    EXPECT_NE(fused_bias_swish(ctx, rows, f32({8})), nullptr);
    EXPECT_EQ(fused_bias_swish(ctx, rows, f32({3})), nullptr) << "bias length";
    // The transposed view's rows are not contiguous.
    EXPECT_EQ(fused_bias_swish(ctx, ggml_transpose(ctx, rows), nullptr), nullptr) << "transposed rows";
    EXPECT_NE(fused_half_residual(ctx, rows, f32({8, 3, 1, 1}), nullptr), nullptr);
    EXPECT_EQ(fused_half_residual(ctx, rows, f32({8, 2, 1, 1}), nullptr), nullptr) << "shapes differ";
    EXPECT_EQ(fused_half_residual(ctx, rows, ggml_new_tensor_4d(ctx, F16, 8, 3, 1, 1), nullptr), nullptr)
        << "F16 addend";

    // A valid term: 6 keys, offset 5, and a score table of 11 = 2 * 6 - 1 rows for 6 queries and 2
    // heads.
    PositionTerm term;
    term.n_keys = 6;
    term.offset = 5;
    ggml_tensor* bd = f32({11, 6, 2, 1});
    EXPECT_NE(fused_position_term(ctx, bd, term), nullptr);
    EXPECT_EQ(fused_position_term(ctx, ggml_new_tensor_4d(ctx, F16, 11, 6, 2, 1), term), nullptr) << "F16 scores";
    PositionTerm bad = term;
    bad.offset = -1;
    EXPECT_EQ(fused_position_term(ctx, bd, bad), nullptr) << "negative offset";
    bad = term;
    bad.type = GGML_TYPE_BF16;
    EXPECT_EQ(fused_position_term(ctx, bd, bad), nullptr) << "output type";
    bad = term;
    // Five mask rows for six queries.
    bad.mask = f32({6, 5, 1, 1});
    EXPECT_EQ(fused_position_term(ctx, bd, bad), nullptr) << "mask rows";
    bad = term;
    // Its third dimension of 2 matches the head count, a layout the builder refuses.
    bad.bias = f32({6, 1, 2, 1});
    EXPECT_EQ(fused_position_term(ctx, bd, bad), nullptr) << "bias per head";
    // A table of [hd 8, P 11, H 2] and queries of [hd 8, Tq 6, H 2].
    ggml_tensor* pos = f32({8, 11, 2, 1});
    ggml_tensor* qv = f32({8, 6, 2, 1});
    EXPECT_NE(fused_position_scores(ctx, pos, qv, term), nullptr);
    EXPECT_EQ(fused_position_scores(ctx, f32({7, 11, 2, 1}), qv, term), nullptr) << "head width";
    EXPECT_EQ(fused_position_scores(ctx, f32({8, 11, 3, 1}), qv, term), nullptr) << "head count";
    EXPECT_EQ(fused_position_scores(ctx, ggml_new_tensor_4d(ctx, F16, 8, 11, 2, 1), qv, term), nullptr) << "F16 table";
    // Swapping the first two dimensions leaves each query's head width non-contiguous.
    EXPECT_EQ(fused_position_scores(ctx, pos, ggml_permute(ctx, f32({6, 8, 2, 1}), 1, 0, 2, 3), term), nullptr)
        << "query rows not contiguous";
}

} // namespace
} // namespace transcribe::conformer
