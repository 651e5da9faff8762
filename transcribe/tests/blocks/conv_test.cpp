/*
 * Tests the convolution helpers. The first two tests check how environment switches and the
 * backend name decide between direct and product paths. The next checks that batched 1-D
 * convolutions equal per-utterance ones. The last checks that, above the packed-product row
 * threshold, one utterance alone, inside a batch, and in channels-first layout give identical
 * bits, all within 1e-5 of a double-precision sum over the stored kernel values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "blocks/conv.h"
#include "blocks/matmul.h"
#include "graph_harness.h"
#include "random_weights.h"
#include "reference.h"

namespace transcribe::conformer {
namespace {

using blocks_test::Harness;
using testkit::max_abs_diff;

struct EnvCase {
    const char* force;
    const char* disable;
    bool default_on;
    bool want;
};

// A null value unsets the variable, and setenv's third argument 1 overwrites any existing value.
void set_flag(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

TEST(ConvSwitches, ForceWinsOverDisableWhichWinsOverDefault) {
    // Rows are {force, disable, default, expected}. With neither set the default decides. Force
    // "1" gives true even with disable set. Disable alone gives false. Force "0" with disable
    // "yes" gives false over a true default.
    const EnvCase cases[] = {
        {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {"1", nullptr, false, true},
        {nullptr, "1", true, false},    {"1", "1", false, true},          {"0", "yes", true, false},
    };
    for (const EnvCase& c : cases) {
        set_flag("TRANSCRIBE_CONV_DIRECT_DW", c.force);
        set_flag("TRANSCRIBE_CONV_NO_DIRECT_DW", c.disable);
        EXPECT_EQ(resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", c.default_on),
                  c.want)
            << (c.force ? c.force : "-") << " " << (c.disable ? c.disable : "-") << " " << c.default_on;
    }
    // Both variables are cleared so later tests in the process see the defaults.
    set_flag("TRANSCRIBE_CONV_DIRECT_DW", nullptr);
    set_flag("TRANSCRIBE_CONV_NO_DIRECT_DW", nullptr);
}

TEST(ConvSwitches, PointwiseProductsExceptOnVulkan) {
    struct Case {
        const char* backend;
        const char* force;
        const char* disable;
        bool want;
    };
    // A null or "CPU" backend defaults to true, "Vulkan0" to false. Force turns Vulkan on, disable
    // turns CPU off, and both together give true.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true}, {"CPU", nullptr, nullptr, true}, {"Vulkan0", nullptr, nullptr, false},
        {"Vulkan0", "1", nullptr, true},   {"CPU", nullptr, "1", false},    {"CPU", "1", "1", true},
    };
    for (const Case& c : cases) {
        set_flag("TRANSCRIBE_CONV_DIRECT_PW", c.force);
        set_flag("TRANSCRIBE_CONV_NO_DIRECT_PW", c.disable);
        EXPECT_EQ(detect_direct_pw(c.backend), c.want) << (c.backend ? c.backend : "(null)");
    }
    set_flag("TRANSCRIBE_CONV_DIRECT_PW", nullptr);
    set_flag("TRANSCRIBE_CONV_NO_DIRECT_PW", nullptr);
}

// The batched 1-D helpers take other paths than single utterances; each must equal the
// single-utterance result slice by slice.
TEST(ConvHelpers, BatchedOneDimensionalConvolutionsEqualPerUtteranceOnes) {
    for (ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Harness h;
        // With stride 2 and pad 1, 9 frames give (9 + 2 - 3) / 2 + 1 = 5 output frames, which is
        // the size the ASSERT expects.
        const int t = 9, ic = 3, oc = 4, k = 3, batch = 2;
        ggml_tensor* kernel = h.random("", {k, ic, oc}, 1, 0.5f, wt);
        ggml_tensor* dw = h.random("", {k, 1, ic}, 2, 0.5f, wt);
        const std::vector<float> x = testkit::random_normal(static_cast<size_t>(t * ic * batch), 3, 1.0f);
        ggml_tensor* xb = h.tensor("", {t, ic, batch}, x);
        std::vector<ggml_tensor*> xs;
        for (int b = 0; b < batch; ++b)
            xs.push_back(h.tensor("", {t, ic, 1}, {x.begin() + b * t * ic, x.begin() + (b + 1) * t * ic}));
        const auto full = h.run([&](ggml_context* ctx, ggml_cgraph*) { return conv_1d_f32(ctx, kernel, xb, 2, 1, 1); });
        const auto full_dw =
            h.run([&](ggml_context* ctx, ggml_cgraph*) { return conv_1d_dw_f32(ctx, dw, xb, 1, 1, 1); });
        std::vector<float> serial, serial_dw;
        for (int b = 0; b < batch; ++b) {
            const auto one =
                h.run([&](ggml_context* ctx, ggml_cgraph*) { return conv_1d_f32(ctx, kernel, xs[b], 2, 1, 1); });
            serial.insert(serial.end(), one.begin(), one.end());
            const auto one_dw =
                h.run([&](ggml_context* ctx, ggml_cgraph*) { return conv_1d_dw_f32(ctx, dw, xs[b], 1, 1, 1); });
            serial_dw.insert(serial_dw.end(), one_dw.begin(), one_dw.end());
        }
        ASSERT_EQ(full.size(), static_cast<size_t>(5 * oc * batch));
        // F16 weights can take different rounding on the batched path, so they get 1e-2. F32 must
        // agree to 1e-5.
        const float tol = wt == GGML_TYPE_F16 ? 1e-2f : 1e-5f;
        EXPECT_LT(max_abs_diff(full, serial), tol);
        EXPECT_LT(max_abs_diff(full_dw, serial_dw), tol);
    }
}

// Above the packed product's row threshold: a batch and its utterances alone give the same
// bits, the channels-first layout the same values transposed, all near a double-precision sum.
TEST(ConvHelpers, PackedConvolutionsGiveTheSameBitsAloneInABatchAndChannelsFirst) {
    for (ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(wt));
        Harness h;
        const int t = 81, ic = 5, k = 3, stride = 2, pad = 1, batch = 3;
        // oc is set 7 rows past the packed threshold so the packed product is used. t_out = (81 +
        // 2 - 3) / 2 + 1 = 41.
        const int oc = int(blocks::k_packed_product_min_rows) + 7, t_out = (t + 2 * pad - k) / stride + 1;
        ggml_tensor* kernel = h.random("", {k, ic, oc}, 4, 0.5f, wt);
        const std::vector<float> x = testkit::random_normal(static_cast<size_t>(t * ic * batch), 5, 1.0f);
        ggml_tensor* xb = h.tensor("", {t, ic, batch}, x);
        std::vector<ggml_tensor*> xs;
        for (int b = 0; b < batch; ++b)
            xs.push_back(h.tensor("", {t, ic}, {x.begin() + b * t * ic, x.begin() + (b + 1) * t * ic}));
        // Data is uploaded first so read can return the kernel as stored, F16 rounding included,
        // for the double-precision check.
        h.upload();
        const std::vector<float> kv = h.read(kernel);
        const auto full = h.run([&](ggml_context* ctx, ggml_cgraph*) { return conv_1d_f32(ctx, kernel, xb, stride, pad, 1); });
        ASSERT_EQ(full.size(), static_cast<size_t>(t_out * oc * batch));
        for (int b = 0; b < batch; ++b) {
            const auto one =
                h.run([&](ggml_context* ctx, ggml_cgraph*) { return conv_1d_f32(ctx, kernel, xs[b], stride, pad, 1); });
            const auto first = h.run(
                [&](ggml_context* ctx, ggml_cgraph*) { return conv_1d_channels_first(ctx, kernel, xs[b], stride, pad, 1); });
            ASSERT_EQ(one.size(), static_cast<size_t>(t_out * oc));
            ASSERT_EQ(first.size(), one.size());
            double worst = 0;
            for (int o = 0; o < oc; ++o) {
                for (int i = 0; i < t_out; ++i) {
                    const float v = one[size_t(o * t_out + i)];
                    // The batched output is [t_out, oc, batch], so utterance b, channel o, step i
                    // sits at (b * oc + o) * t_out + i. Any bit difference fails.
                    EXPECT_EQ(v, full[size_t((b * oc + o) * t_out + i)]) << "batch " << b << " channel " << o << " step " << i;
                    // Channels-first puts the channel fastest, at index i * oc + o.
                    EXPECT_EQ(v, first[size_t(i * oc + o)]) << "channels first, channel " << o << " step " << i;
                    double want = 0;
                    for (int c = 0; c < ic; ++c)
                        for (int j = 0; j < k; ++j) {
                            // Input position for output step i and tap j. Positions outside 0..t-1
                            // are zero padding and skipped; for example, i = 0 and j = 0 give -1.
                            const int at = i * stride - pad + j;
                            if (at >= 0 && at < t)
                                want += double(kv[size_t((o * ic + c) * k + j)]) * double(x[size_t((b * ic + c) * t + at)]);
                        }
                    worst = std::max(worst, std::fabs(want - double(v)));
                }
            }
            // The bound is 1e-5 for F16 too, because want uses the kernel values already rounded
            // to F16.
            EXPECT_LT(worst, 1e-5);
        }
    }
}

} // namespace
} // namespace transcribe::conformer
