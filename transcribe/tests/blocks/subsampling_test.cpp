/*
 * Tests `build_pre_encode`, the stack of stride-2 convolutions that cuts the time and feature axes
 * of a mel input, under several `ConvPolicy` settings. `make_view` draws seeded random weights for
 * every conv and the output projection. `compute` builds and runs each case and, in the harness's
 * second callback, fills the valid and extent masks for utterances that get shorter through the
 * batch, recording the same values for the reference. All cases go to the Python reference in one
 * call, with a tolerance scaled by the largest output. The shape tests build graphs without
 * computing them, to check the eightfold time reduction, the width check and its log line, and the
 * stage names under the prefix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "blocks/subsampling.h"
#include "graph_harness.h"
#include "random_weights.h"
#include "reference.h"
#include "log_lines.h"

namespace transcribe::conformer {
namespace {

using blocks_test::Harness;
using testkit::max_abs_diff;

// `kC` is the channel count of every conv and `kModel` the width of the final projection.
constexpr int kC = 4, kModel = 8;

PreEncodeView make_view(Harness& h, ggml_type wt, int f_out, bool biases) {
    PreEncodeView v;
    uint64_t s = 1;
    // The bias lambda advances the seed only when biases are made, so a view without biases draws
    // different weight values from one with biases.
    auto bias = [&](const char* name, int64_t n) { return biases ? h.random(name, {n}, s++, 0.1f) : nullptr; };
    v.conv0_w = h.random("conv0_w", {3, 3, 1, kC}, s++, 0.4f, wt);
    v.conv0_b = bias("conv0_b", kC);
    v.conv2_w = h.random("conv2_w", {3, 3, 1, kC}, s++, 0.4f, wt);
    v.conv2_b = bias("conv2_b", kC);
    v.conv3_w = h.random("conv3_w", {1, 1, kC, kC}, s++, 0.4f, wt);
    v.conv3_b = bias("conv3_b", kC);
    v.conv5_w = h.random("conv5_w", {3, 3, 1, kC}, s++, 0.4f, wt);
    v.conv5_b = bias("conv5_b", kC);
    v.conv6_w = h.random("conv6_w", {1, 1, kC, kC}, s++, 0.4f, wt);
    v.conv6_b = bias("conv6_b", kC);
    // The projection expects f_out*kC inputs; a wrong f_out here is exactly what the width check
    // further down rejects.
    v.out_w = h.random("out_w", {static_cast<int64_t>(f_out) * kC, kModel}, s++, 0.3f, wt);
    v.out_b = bias("out_b", kModel);
    return v;
}

// `conv_out` gives the output length of a 3-tap, stride-2 conv. For example n = 16 with pad 1
// gives (16 + 2 - 3)/2 + 1 = 8, and three stages give 8, 4, 2.
int conv_out(int n, int pad) { return (n + 2 * pad - 3) / 2 + 1; }

struct Case {
    const char* name;
    ggml_type weights;
    ConvPolicy policy;
    int f, t, batch;
    bool masks, biases;
};

struct Computed {
    std::unique_ptr<Harness> h;
    std::vector<float> got;
    std::vector<std::string> args;
};

Computed compute(const Case& c) {
    Computed out{std::make_unique<Harness>(), {}, {}};
    Harness& h = *out.h;
    const int p = c.policy.pad2 ? 2 : 1;
    // With pad2 the feature width follows n/2 + 1 at each of the three stages: F = 17 gives 9, 5,
    // 3, and F = 15 gives 8, 5, 3. Otherwise three `conv_out` steps are applied with the policy's
    // padding.
    const int f_out = c.policy.pad2 ? (((c.f / 2 + 1) / 2 + 1) / 2 + 1) : conv_out(conv_out(conv_out(c.f, p), p), p);
    const PreEncodeView view = make_view(h, c.weights, f_out, c.biases);
    // The mel input is laid out time-first: {t, f, 1, batch}.
    ggml_tensor* mel = h.random("mel", {c.t, c.f, 1, c.batch}, 20, 1.0f);
    PreEncodeValidMasks masks;
    out.got = h.run(
        [&](ggml_context* ctx, ggml_cgraph*) {
            return build_pre_encode(ctx, view, mel, c.policy, "enc.pre_encode", "fam", c.masks ? &masks : nullptr);
        },
        [&] {
            if (!c.masks) return;
            // The masks live in the graph's context: check them while it exists.
            EXPECT_STREQ(ggml_get_name(masks.valid_s1), "pre_encode.valid_mask.s1") << c.name;
            EXPECT_STREQ(ggml_get_name(masks.valid_s3), "pre_encode.valid_mask.s3") << c.name;
            EXPECT_EQ(masks.extent_s2 != nullptr, static_cast<bool>(c.policy.extent_masks)) << c.name;
            // Utterance b is 3*b frames shorter; the extent masks reach one frame further.
            const std::pair<ggml_tensor*, const char*> slots[] = {{masks.valid_s1, "valid_s1"},
                                                                  {masks.valid_s2, "valid_s2"},
                                                                  {masks.valid_s3, "valid_s3"},
                                                                  {masks.extent_s2, "extent_s2"},
                                                                  {masks.extent_s3, "extent_s3"}};
            for (int i = 0; i < 5; ++i) {
                ggml_tensor* m = slots[i].first;
                if (!m) continue;
                // Slots 0..2 are the valid masks after stages 1..3; slots 3 and 4 are the extent
                // masks after stages 2 and 3.
                const int stage = i < 3 ? i + 1 : i - 1;
                std::vector<float> v;
                for (int b = 0; b < c.batch; ++b) {
                    // Utterance b has t - 3b frames. For example t = 21, b = 1, pad 1 gives 18,
                    // then 9, 5, 3 after the three stages. An extent mask adds one frame, so it
                    // opens one more column.
                    int len = c.t - 3 * b;
                    for (int s = 0; s < stage; ++s)
                        len = conv_out(len, p);
                    if (i >= 3) ++len;
                    for (int64_t j = 0; j < m->ne[1]; ++j)
                        v.push_back(j < len ? 1.0f : 0.0f);
                }
                // The same values go into the graph tensor before it is computed and to the
                // reference under the slot's name; the two must stay identical or the comparison
                // is meaningless.
                ggml_backend_tensor_set(m, v.data(), 0, v.size() * sizeof(float));
                h.put(slots[i].second, {1, m->ne[1], 1, c.batch}, v);
            }
        });
    // These arguments size the reference model. `C` must follow `kC`, and the policy flags must
    // match the policy that built the graph.
    out.args = {"F=" + std::to_string(c.f),
                "T=" + std::to_string(c.t),
                "B=" + std::to_string(c.batch),
                "C=" + std::to_string(kC),
                std::string("pad2=") + (c.policy.pad2 ? "1" : "0"),
                std::string("extent=") + (c.policy.extent_masks ? "1" : "0")};
    return out;
}

void expect_close(const Case& c, const std::vector<float>& got, const std::vector<float>& want) {
    // The tolerance is relative to the largest absolute reference output, because outputs of
    // stacked random convs vary widely in size from case to case.
    float scale = 0;
    for (float v : want)
        scale = std::max(scale, std::fabs(v));
    // ggml_conv_2d always builds F16 patches; only the direct and F32-patch paths stay F32.
    const bool f32_path = c.weights == GGML_TYPE_F32 && c.policy.direct_conv0 && c.policy.f32_pw;
    const float tol = (f32_path ? 1e-5f : 1e-2f) * scale;
    EXPECT_LT(max_abs_diff(got, want), tol) << c.name << ", largest output " << scale;
}

// Every flag is set explicitly so each case states its full policy; `fused` defaults to off.
ConvPolicy policy(bool conv0, bool dw_pre, bool f32_pw, bool pad2, bool extent, bool fused = false) {
    ConvPolicy p;
    p.fused = fused;
    p.direct_conv0 = conv0;
    p.direct_dw_pre = dw_pre;
    p.f32_pw = f32_pw;
    p.pad2 = pad2;
    p.extent_masks = extent;
    return p;
}

// Results come back in this order, and `expect_close` looks up the case by the same index.
const Case kPolicies[] = {
    Case{"Im2colF32", GGML_TYPE_F32, policy(false, false, false, false, false), 16, 20, 1, false, true},
    Case{"DirectF16Masked", GGML_TYPE_F16, policy(true, true, true, false, false), 16, 21, 2, true, true},
    Case{"Pad2ExtentMasks", GGML_TYPE_F32, policy(false, true, false, true, true), 17, 23, 2, true, false},
    Case{"Pad2F16", GGML_TYPE_F16, policy(true, false, true, true, false), 15, 19, 1, false, true},
    Case{"AllF32Paths", GGML_TYPE_F32, policy(true, true, true, false, true), 16, 22, 2, true, true},
    Case{"FusedF32Masked", GGML_TYPE_F32, policy(true, true, true, false, true, true), 16, 22, 2, true, true},
    Case{"FusedPad2F16", GGML_TYPE_F16, policy(true, false, true, true, false, true), 15, 19, 1, false, true},
    Case{"FusedPad2ExtentMasks", GGML_TYPE_F32, policy(false, true, false, true, true, true), 17, 23, 2, true, false}};

TEST(PreEncode, PoliciesMatchReference) {
    std::vector<Computed> computed;
    std::vector<Harness::ReferenceCall> calls;
    for (const Case& c : kPolicies) {
        computed.push_back(compute(c));
        calls.push_back({computed.back().h.get(), computed.back().args});
    }
    const auto want = Harness::references("subsampling_ref.py", calls);
    for (size_t i = 0; i < computed.size(); ++i)
        expect_close(kPolicies[i], computed[i].got, want[i]);
}

TEST(PreEncodeShape, EightfoldSubsamplingAndWidthCheck) {
    Harness h;
    // A no_alloc context of 1024 tensor headers holds shapes only, with no data, so these tests
    // build graphs but never compute them.
    ggml_init_params ip{1024 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 100, 128, 1, 1);
    PreEncodeView view = make_view(h, GGML_TYPE_F32, 16, true);
    PreEncodeValidMasks untouched;
    // The default policy, with null prefix, family and masks, is the smallest call the builder
    // accepts.
    ggml_tensor* out = build_pre_encode(ctx, view, mel, ConvPolicy{}, nullptr, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[0], kModel);
    // Time 100 becomes 50, then 25, then 13 after three stride-2 stages, and feature width 128
    // becomes 64, 32, 16. That is why the view above uses f_out 16.
    EXPECT_EQ(out->ne[1], 13);
    EXPECT_EQ(untouched.valid_s1, nullptr);

    // The flattened width is 16*4 = 64, while an out_w built for 15 expects 60, so the build must
    // return null and log the mismatch.
    PreEncodeView narrow = make_view(h, GGML_TYPE_F32, 15, true);
    testkit::captured_log().clear();
    // A named family prefixes the message with that name; with a null family the message uses
    // "conformer" instead.
    EXPECT_EQ(build_pre_encode(ctx, narrow, mel, ConvPolicy{}, nullptr, "fam", nullptr), nullptr);
    EXPECT_TRUE(testkit::logged("fam encoder: pre_encode_in mismatch: F'*C=64 but out_w expects 60"));
    testkit::captured_log().clear();
    EXPECT_EQ(build_pre_encode(ctx, narrow, mel, ConvPolicy{}, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(testkit::logged("conformer encoder: pre_encode_in mismatch"));
    ggml_free(ctx);
}

TEST(PreEncodeShape, StagesAreNamedUnderThePrefix) {
    Harness h;
    ggml_init_params ip{1024 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 20, 16, 1, 1);
    // F = 16 becomes 8, 4, 2 under pad 1, so f_out 2 makes the projection width match.
    ggml_tensor* out = build_pre_encode(ctx, make_view(h, GGML_TYPE_F32, 2, true), mel, ConvPolicy{}, "enc.pre_encode",
                                        nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(ggml_get_name(out), "enc.pre_encode.out");
    // Intermediate stages are found by name in the context, so each one is named under the prefix
    // given to the builder.
    EXPECT_NE(ggml_get_tensor(ctx, "enc.pre_encode.conv0"), nullptr);
    EXPECT_NE(ggml_get_tensor(ctx, "enc.pre_encode.relu6"), nullptr);
    EXPECT_NE(ggml_get_tensor(ctx, "enc.pre_encode.flat"), nullptr);
    ggml_free(ctx);
}

} // namespace
} // namespace transcribe::conformer
