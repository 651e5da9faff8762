/*
 * Builds one SANM block from seeded random weights in five forms and compares each against a
 * Python reference, then checks the sinusoidal position table. Each form varies the input width
 * (projection or residual), the weight type, the flash request, the masks and the batch. Every
 * form's harness stays alive in `Computed`, so all reference comparisons go out in one
 * `Harness::references` call whose results line up with `kForms` by index. F16 weights get a
 * looser tolerance than F32. The table tests fix the layout of each row: a sine half, then a
 * cosine half, positions starting at 1, and an odd last column left at zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "blocks/sanm.h"
#include "graph_harness.h"
#include "random_weights.h"
#include "reference.h"

namespace transcribe::sanm {
namespace {

using blocks_test::Harness;
using testkit::max_abs_diff;

// The strings in `out.args` hardcode D=16, H=4 and K=5 for the reference script, so changing these
// constants means changing those strings too.
constexpr int kD = 16, kHeads = 4, kK = 5, kFf = 24, kT = 6;

struct Case {
    const char* name;
    bool projection; // first block: input width differs
    ggml_type weights;
    bool flash, att_mask, fsmn_mask;
    int batch;
};
// The harness is held through a `unique_ptr` because `calls` stores its raw address while
// `computed` keeps growing; a harness held by value would move on reallocation.
struct Computed {
    std::unique_ptr<Harness> h;
    std::vector<float> got;
    std::vector<std::string> args;
};

Computed compute(const Case& c) {
    Computed out{std::make_unique<Harness>(), {}, {}};
    Harness& h = *out.h;
    // The projection form takes a 24-wide input, so only the attention norm and `qkv_w` use
    // `d_in`; everything after the attention works at `kD`.
    const int d_in = c.projection ? 24 : kD;
    SanmBlockView v;
    // Norm weights are drawn uniformly from 0.7 to 1.3, so every scale stays near one and none is
    // near zero.
    v.norm_attn_w = h.tensor("norm_attn_w", {d_in}, testkit::random_uniform(static_cast<size_t>(d_in), 1, 0.7f, 1.3f));
    v.norm_attn_b = h.random("norm_attn_b", {d_in}, 2, 0.1f);
    v.qkv_w = h.random("qkv_w", {d_in, 3 * kD}, 3, 0.25f, c.weights);
    v.qkv_b = h.random("qkv_b", {3 * kD}, 4, 0.1f);
    v.attn_out_w = h.random("attn_out_w", {kD, kD}, 5, 0.25f, c.weights);
    v.attn_out_b = h.random("attn_out_b", {kD}, 6, 0.1f);
    v.fsmn_w = h.random("fsmn_w", {kK, 1, kD}, 7, 0.3f, c.weights);
    v.norm_ffn_w = h.tensor("norm_ffn_w", {kD}, testkit::random_uniform(kD, 8, 0.7f, 1.3f));
    v.norm_ffn_b = h.random("norm_ffn_b", {kD}, 9, 0.1f);
    v.fc1_w = h.random("fc1_w", {kD, kFf}, 10, 0.25f, c.weights);
    v.fc1_b = h.random("fc1_b", {kFf}, 11, 0.1f);
    v.fc2_w = h.random("fc2_w", {kFf, kD}, 12, 0.25f, c.weights);
    v.fc2_b = h.random("fc2_b", {kD}, 13, 0.1f);
    SanmBlockParams p;
    p.n_head = kHeads;
    p.n_feat = kD;
    p.fsmn_kernel = kK;
    p.flash = c.flash;
    if (c.att_mask) {
        // Padding-style mask: the last frame of the last utterance is no key.
        std::vector<float> m(static_cast<size_t>(kT * kT * c.batch), 0.0f);
        for (int q = 0; q < kT; ++q)
            m[static_cast<size_t>(((c.batch - 1) * kT + q) * kT + kT - 1)] = -INFINITY;
        p.att_mask = h.tensor("att_mask", {kT, kT, 1, c.batch}, m);
    }
    if (c.fsmn_mask) {
        // The FSMN mask holds one value per frame; only the very last element, the last frame of
        // the last utterance, is zeroed, to match the attention mask.
        std::vector<float> m(static_cast<size_t>(kT * c.batch), 1.0f);
        m.back() = 0.0f;
        p.fsmn_mask = h.tensor("fsmn_mask", {1, kT, c.batch}, m);
    }
    ggml_tensor* x = h.random("x", {d_in, kT, c.batch}, 14, 1.0f);
    out.got = h.run([&](ggml_context* ctx, ggml_cgraph*) {
        // The first block goes through the projection builder and later blocks through the
        // residual one; the input width has to match the form chosen.
        return c.projection ? sanm_block_projection(ctx, x, v, p) : sanm_block_residual(ctx, x, v, p);
    });
    out.args = {"D=16",
                "H=4",
                "K=5",
                "T=" + std::to_string(kT),
                "B=" + std::to_string(c.batch),
                std::string("form=") + (c.projection ? "projection" : "residual")};
    return out;
}

constexpr ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16;
// The order here is the order of `want`, and `kForms[i]` supplies the name and tolerance for
// result i.
const Case kForms[] = {
    {"Residual", false, F32, false, false, false, 1},
    {"ResidualFlash", false, F32, true, false, false, 1},
    // with a mask the flash request falls back to the soft-max path
    {"ProjectionMaskedFlashF32", true, F32, true, true, true, 2},
    {"ProjectionF16Batched", true, F16, false, true, true, 2},
    {"ResidualF16FlashBatched", false, F16, true, false, false, 2},
};

TEST(SanmBlock, FormsMatchReference) {
    std::vector<Computed> computed;
    std::vector<Harness::ReferenceCall> calls;
    for (const Case& c : kForms) {
        computed.push_back(compute(c));
        calls.push_back({computed.back().h.get(), computed.back().args});
    }
    const auto want = Harness::references("sanm_ref.py", calls);
    for (size_t i = 0; i < computed.size(); ++i) {
        // F16 weights lose precision in the matrix products, so they get 3e-2 against 2e-4 for
        // F32.
        const float tol = kForms[i].weights == GGML_TYPE_F16 ? 3e-2f : 2e-4f;
        EXPECT_LT(max_abs_diff(computed[i].got, want[i]), tol) << kForms[i].name;
    }
}

TEST(SinusoidalTable, FirstRowOfAFourWideTable) {
    std::vector<float> pe;
    // Width 4 and one row give half-width h = 2 at position 1. Column i of each half uses
    // frequency exp(-ln(10000) * i / (h - 1)), which is 1 for i = 0 and 1e-4 for i = 1. Sines fill
    // columns 0..1 and cosines fill 2..3.
    build_sinusoidal_pe(pe, 4, 1);
    ASSERT_EQ(pe.size(), 4u);
    EXPECT_FLOAT_EQ(pe[0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(pe[1], static_cast<float>(std::sin(1e-4)));
    EXPECT_FLOAT_EQ(pe[2], std::cos(1.0f));
    EXPECT_FLOAT_EQ(pe[3], static_cast<float>(std::cos(1e-4)));
}

TEST(SinusoidalTable, PositionsStartAtOneAndAnOddLastColumnStaysZero) {
    std::vector<float> pe;
    build_sinusoidal_pe(pe, 7, 3);
    ASSERT_EQ(pe.size(), 21u);
    const int h = 3;
    // With width 7, h = 3, so columns 0..2 hold sines and 3..5 hold cosines of (t + 1) times the
    // frequency. Column 6 has no partner and must read exactly zero on every row.
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < h; ++i) {
            const double inv = std::exp(-std::log(10000.0) * i / (h - 1));
            EXPECT_FLOAT_EQ(pe[static_cast<size_t>(t * 7 + i)], static_cast<float>(std::sin((t + 1) * inv)));
            EXPECT_FLOAT_EQ(pe[static_cast<size_t>(t * 7 + h + i)], static_cast<float>(std::cos((t + 1) * inv)));
        }
        EXPECT_EQ(pe[static_cast<size_t>(t * 7 + 6)], 0.0f);
    }
}

TEST(SinusoidalTable, TooNarrowOrEmptyTablesStayZero) {
    // The vector starts with junk to show the call resizes it and overwrites it. Width 3 gives h =
    // 1, whose frequency formula would divide by h - 1 = 0, and the result is 3*2 zeros. Zero rows
    // leave it empty.
    std::vector<float> pe{1, 2, 3};
    build_sinusoidal_pe(pe, 3, 2);
    EXPECT_EQ(pe, std::vector<float>(6, 0.0f));
    build_sinusoidal_pe(pe, 8, 0);
    EXPECT_TRUE(pe.empty());
}

} // namespace
} // namespace transcribe::sanm
