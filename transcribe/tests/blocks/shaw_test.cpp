/*
 * Tests `shaw_block_attn`, block-wise attention with a relative-position table, on a two-head
 * model of width 16 with blocks of four frames. `ShawSetup` owns the harness and builds the
 * weights, the table-row indices, the mask on padded keys and, when the sequence does not fill its
 * blocks, a zero padding tensor. `run` must come after construction, because the builder reads
 * every field of the setup. The tests compare against a Python reference, show that changes in
 * later blocks leave the first block's output bit for bit the same, and show that a missing
 * padding tensor logs one error and yields no output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "blocks/shaw.h"
#include "graph_harness.h"
#include "random_weights.h"
#include "reference.h"
#include "log_lines.h"

namespace transcribe::granite_conformer {
namespace {

using blocks_test::Harness;
using testkit::max_abs_diff;

// `kC` is the block length in frames and `kRel` the number of rows in `rel_pos_emb`; with these
// values its centre row is 4.
constexpr int kHeads = 2, kHd = 8, kD = kHeads * kHd, kC = 4, kRel = 9;

struct ShawSetup {
    Harness h;
    ShawAttnWeights w;
    ggml_tensor* pos_rows = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* zero_pad = nullptr;

    // `t` is the real frame count and `n` the block count, so n*kC - t frames of padding are
    // needed; for t = 9, n = 3 that is 3.
    ShawSetup(int t, int n, int batch, bool with_bias) {
        w.norm_w = h.tensor("norm_w", {kD}, testkit::random_uniform(kD, 1, 0.7f, 1.3f));
        w.norm_b = h.random("norm_b", {kD}, 2, 0.1f);
        w.q_w = h.random("q_w", {kD, kD}, 3, 0.25f);
        w.kv_w = h.random("kv_w", {kD, 2 * kD}, 4, 0.25f);
        w.rel_pos_emb = h.random("rel_pos_emb", {kHd, kRel}, 5, 0.5f);
        w.attn_out_w = h.random("attn_out_w", {kD, kD}, 6, 0.25f);
        if (with_bias) w.attn_out_b = h.random("attn_out_b", {kD}, 7, 0.1f);
        // Row r: distance C-1-r, clamped into the table as the families do.
        std::vector<int32_t> rows;
        std::vector<float> rows_f;
        for (int r = 0; r < 2 * kC - 1; ++r) {
            // Row r stands for distance C-1-r and is shifted by kRel/2 into a table index. For r =
            // 0..6 that gives indices 7 down to 1. Distances stay within ±3, inside the table's
            // ±4, so the clamp never changes a value with these constants.
            const int d = std::clamp(kC - 1 - r, -(kRel / 2), kRel / 2) + kRel / 2;
            rows.push_back(d);
            rows_f.push_back(static_cast<float>(d));
        }
        pos_rows = h.ints({2 * kC - 1}, rows);
        // The graph gets the indices as an int tensor; `put` hands the same values to the
        // reference as floats.
        h.put("pos_rows", {2 * kC - 1, 1, 1, 1}, rows_f);
        // Padded keys of each utterance's last block are masked.
        std::vector<float> m(static_cast<size_t>(kC * kC * n * batch), 0.0f);
        for (int b = 0; b < batch; ++b)
            for (int q = 0; q < kC; ++q)
                for (int k = 0; k < kC; ++k)
                    if ((n - 1) * kC + k >= t) m[static_cast<size_t>(((b * n + n - 1) * kC + q) * kC + k)] = -INFINITY;
        mask = h.tensor("mask", {kC, kC, 1, n * batch}, m);
        // The padding tensor is made only when the blocks overrun `t`; in the whole-block case (8
        // frames, 2 blocks) it stays null.
        if (n * kC > t) zero_pad = h.zeros({kD, n * kC - t, batch});
    }

    std::vector<float> run(ggml_tensor* x, int t, int n) {
        return h.run([&](ggml_context* ctx, ggml_cgraph*) {
            return shaw_block_attn(ctx, x, zero_pad, mask, w, kHeads, kHd, kC, n, t, 1e-5f, pos_rows);
        });
    }
};

struct Case {
    const char* name;
    int t, n, batch;
    bool bias;
};

TEST(ShawAttention, MatchesReferenceWithAndWithoutPadding) {
    const Case cases[] = {{"WholeBlocks", 8, 2, 1, true}, {"PaddedBatched", 9, 3, 2, false}};
    std::vector<std::unique_ptr<ShawSetup>> setups;
    std::vector<std::vector<float>> got;
    std::vector<Harness::ReferenceCall> calls;
    for (const Case& c : cases) {
        setups.push_back(std::make_unique<ShawSetup>(c.t, c.n, c.batch, c.bias));
        ShawSetup& s = *setups.back();
        ggml_tensor* x = s.h.random("x", {kD, c.t, c.batch}, 8, 1.0f);
        got.push_back(s.run(x, c.t, c.n));
        // The block output has only the `t` real frames of each utterance; padding frames are
        // dropped.
        EXPECT_EQ(got.back().size(), static_cast<size_t>(kD * c.t * c.batch)) << c.name;
        calls.push_back({&s.h,
                         {"H=2", "hd=8", "C=4", "N=" + std::to_string(c.n), "T=" + std::to_string(c.t),
                          "B=" + std::to_string(c.batch), "eps=1e-5"}});
    }
    const auto want = Harness::references("shaw_ref.py", calls);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_LT(max_abs_diff(got[i], want[i]), 2e-4f) << cases[i].name;
}

TEST(ShawAttentionBlocks, NoQueryListensAcrossABlockBoundary) {
    const int t = 9, n = 3;
    ShawSetup s(t, n, 1, true);
    std::vector<float> x = testkit::random_normal(static_cast<size_t>(kD * t), 8, 1.0f);
    const std::vector<float> before = s.run(s.h.tensor("", {kD, t, 1}, x), t, n);
    const std::vector<float> noise = testkit::random_normal(x.size(), 9, 1.0f);
    // Noise starts at element kD*kC, which is frame 4, the first frame of block 2, so block 1's
    // inputs are unchanged.
    for (size_t i = static_cast<size_t>(kD * kC); i < x.size(); ++i)
        x[i] += noise[i]; // blocks 2 and 3 change
    const std::vector<float> after = s.run(s.h.tensor("", {kD, t, 1}, x), t, n);
    const size_t first_block = static_cast<size_t>(kD * kC);
    // Exact equality, not a tolerance, shows block 1's output did not depend on later frames at
    // all; the next check shows the noise did change the output.
    EXPECT_EQ(std::vector<float>(before.begin(), before.begin() + first_block),
              std::vector<float>(after.begin(), after.begin() + first_block));
    EXPECT_GT(max_abs_diff(before, after), 1e-3f);
}

TEST(ShawAttentionBlocks, MissingPaddingTensorFailsTheBuild) {
    const int t = 9, n = 3;
    ShawSetup s(t, n, 1, true);
    // Construction with t = 9 over three 4-frame blocks made a padding tensor; clearing it leaves
    // the padded length above `t` with nothing to fill it.
    s.zero_pad = nullptr;
    ggml_tensor* x = s.h.random("", {kD, t, 1}, 8, 1.0f);
    testkit::captured_log().clear();
    // A failed build makes `run` return an empty vector, and the builder must log exactly one line
    // at level 3 with this text.
    EXPECT_TRUE(s.run(x, t, n).empty());
    ASSERT_EQ(testkit::captured_log().size(), 1u);
    EXPECT_EQ(testkit::captured_log()[0].level, 3);
    EXPECT_EQ(testkit::captured_log()[0].text,
              "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
}

} // namespace
} // namespace transcribe::granite_conformer
