/*
 * Checks the conformer block builder against a Python reference and against itself. compute builds
 * each kForms case in its own Harness with seeded random weights and inputs, and records the
 * reference arguments and a tolerance. One reference process then scores all of them, with the
 * tolerance loosened for F16 weights or a non-zero flash KV type. The cached tests compare the
 * frame-cache and projected K/V cache forms with the reference, and check that two chunks streamed
 * through caches equal one masked pass over their concatenation. The remaining tests pin exact
 * stderr messages for bad geometry and the order in which an observer sees the stages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "blocks/conformer.h"
#include "conformer_fixture.h"
#include "graph_harness.h"
#include "random_weights.h"
#include "reference.h"

namespace transcribe::conformer {
namespace {

using blocks_test::Harness;
using testkit::max_abs_diff;

// kHd is the per-head width, 16 / 2 = 8, and is used only to shape the precomputed positional
// projection.
constexpr int kD = 16, kHeads = 2, kHd = kD / kHeads, kK = 5, kFf = 32;
const float kNegInf = -INFINITY;

// Seeded weights give the block the same parameters in every harness that passes the same seed, so
// separate cases stay comparable.
BlockView make_view(Harness& h, ggml_type wt, uint64_t seed) {
    return blocks_test::random_conformer_view(h, wt, seed, kD, kHeads, kK, kFf);
}

// Rows of a positional table for distances first, first-1, ..., last (row r = distance first - r),
// taken from fixed tables so that every call agrees on each distance's embedding (distances past
// 64 come from a second table, for the long cases).
std::vector<float> pos_rows(int first, int last) {
    // The near table holds 2 * 64 + 1 = 129 rows for distances -64..64, and the long one holds 321
    // rows for -160..160. Both are static and fixed-seeded, so each call returns the same vector
    // for a given distance.
    const int span = 64, long_span = 160;
    static const std::vector<float> table = testkit::random_normal(static_cast<size_t>(2 * span + 1) * kD, 99, 1.0f);
    static const std::vector<float> long_table =
        testkit::random_normal(static_cast<size_t>(2 * long_span + 1) * kD, 98, 1.0f);
    std::vector<float> out;
    // The loop walks downward, so pos_rows(2, -1) yields the rows for distances 2, 1, 0, -1, four
    // rows of kD floats each.
    for (int d = first; d >= last; --d) {
        const bool near = d >= -span && d <= span;
        // The offset is d + span, so distance -64 lands on row 0 of the near table. Only distances
        // outside ±64, as the 129-131 frame cases need, reach the long table.
        const auto at = near ? table.begin() + static_cast<ptrdiff_t>(d + span) * kD
                             : long_table.begin() + static_cast<ptrdiff_t>(d + long_span) * kD;
        out.insert(out.end(), at, at + kD);
    }
    return out;
}

// One row of kForms. mode is used only as a reference argument, and kv_type is handed on as the
// flash KV type, with zero counted as the tight-tolerance setting.
struct Case {
    const char* name;
    ggml_type weights;
    bool flash;
    int t, batch;
    const char* mode; // full, chunk
    int att_left, att_right, att_style;
    bool att_mask, att_bias;
    int chunk, window, chunk_pad;
    bool direct_pw, direct_dw;
    int conv_norm, conv_left, conv_right;
    bool conv_mask;
    int kv_type;
    bool pos_proj = false; // the positional projection comes precomputed
    bool fused = false;    // the fused CPU nodes
};

// One case built and computed, waiting for its reference.
struct Computed {
    // The harness sits behind a pointer, so its address stays put while the vector of Computed
    // grows; the reference call list stores that raw pointer.
    std::unique_ptr<Harness> h;
    std::vector<float> got;
    std::vector<std::string> args;
    // The largest absolute difference from the reference that still passes.
    float tol;
};

// Every additive mask value is 0 or -inf; the pattern masks a few (query, key) pairs but no
// whole row.
std::vector<float> sparse_mask(int64_t n_keys, int64_t n_rows, uint64_t seed) {
    // Row-major, one row of n_keys values per query row, so entry (row, k) is at row * n_keys + k.
    std::vector<float> m(static_cast<size_t>(n_keys * n_rows), 0.0f);
    const auto r = testkit::random_uniform(m.size(), seed, 0.0f, 1.0f);
    // Key 0 is never masked because k starts at 1, so no row can end up all -inf. About 30% of the
    // other keys are masked, from a uniform draw against 0.3.
    for (int64_t row = 0; row < n_rows; ++row)
        for (int64_t k = 1; k < n_keys; ++k)
            if (r[static_cast<size_t>(row * n_keys + k)] < 0.3f) m[static_cast<size_t>(row * n_keys + k)] = kNegInf;
    return m;
}

// Turns one table row into block parameters and input tensors, then runs the graph once. The
// returned args are what the reference script gets for the same case.
Computed compute(const Case& c) {
    Computed out{std::make_unique<Harness>(), {}, {}, 0};
    Harness& h = *out.h;
    const BlockView view = make_view(h, c.weights, 1);
    BlockParams p;
    p.d_model = kD;
    p.n_head = kHeads;
    p.conv_kernel = kK;
    p.flash = c.flash;
    p.flash_kv_type = c.kv_type;
    p.att_left = c.att_left;
    p.att_right = c.att_right;
    p.att_style = c.att_style;
    p.conv.direct_pw = c.direct_pw;
    p.conv.direct_dw = c.direct_dw;
    p.conv.fused = c.fused;
    p.conv_norm = c.conv_norm;
    p.conv_left = c.conv_left;
    p.conv_right = c.conv_right;
    // Input frames are laid out as [kD, T, B] with seed 7, the same for every case of a given T
    // and B.
    ggml_tensor* x = h.random("x", {kD, c.t, c.batch}, 7, 1.0f);

    std::vector<std::string> args{"D=" + std::to_string(kD),
                                  "H=" + std::to_string(kHeads),
                                  "K=" + std::to_string(kK),
                                  "T=" + std::to_string(c.t),
                                  "B=" + std::to_string(c.batch),
                                  std::string("mode=") + c.mode,
                                  "att_left=" + std::to_string(c.att_left),
                                  "att_right=" + std::to_string(c.att_right),
                                  "att_style=" + std::to_string(c.att_style),
                                  "conv_norm=" + std::to_string(c.conv_norm),
                                  "conv_left=" + std::to_string(c.conv_left),
                                  "conv_right=" + std::to_string(c.conv_right)};
    ggml_tensor* pos;
    // Chunk mode: n is the number of chunks, rounded up. For example T = 10 and C = 4 give n = 3,
    // and the mask then has 4 * 3 * B rows of W keys.
    if (c.chunk > 0) {
        p.chunk = c.chunk;
        p.window = c.window;
        p.chunk_pad = c.chunk_pad;
        const int n = (c.t + c.chunk - 1) / c.chunk;
        // Row r holds distance C - 1 - r for the windowed pairing.
        pos = h.tensor("pos_emb", {kD, c.chunk + c.window - 1}, pos_rows(c.chunk - 1, -(c.window - 1)));
        p.att_mask = h.tensor("att_mask", {c.window, c.chunk, 1, n * c.batch},
                              sparse_mask(c.window, static_cast<int64_t>(c.chunk) * n * c.batch, 5));
        args.insert(args.end(), {"chunk=" + std::to_string(c.chunk), "window=" + std::to_string(c.window),
                                 "chunk_pad=" + std::to_string(c.chunk_pad)});
    } else if (c.att_left >= 0 && c.att_style != 1) {
        pos = h.tensor("pos_emb", {kD, c.att_left + c.att_right + 1}, pos_rows(c.att_left, -c.att_right));
    } else {
        // The full relative table has 2T - 1 rows. For T = 6 that is 11 rows, distances 5..-5.
        pos = h.tensor("pos_emb", {kD, 2 * c.t - 1}, pos_rows(c.t - 1, -(c.t - 1)));
    }
    // Shape [kHd, rows of pos, heads, 1], so the projection always matches the positional table
    // chosen above.
    if (c.pos_proj) p.pos_proj = h.random("pos_proj", {kHd, pos->ne[1], kHeads, 1}, 6, 0.5f);
    // In chunk mode att_mask already holds the windowed mask, so the square mask is built only
    // outside it.
    if (c.att_mask && c.chunk <= 0)
        p.att_mask =
            h.tensor("att_mask", {c.t, c.t, 1, c.batch}, sparse_mask(c.t, static_cast<int64_t>(c.t) * c.batch, 3));
    // The bias reuses sparse_mask with its own seed, so its values are also 0 or -inf.
    if (c.att_bias)
        p.att_bias =
            h.tensor("att_bias", {c.t, c.t, 1, c.batch}, sparse_mask(c.t, static_cast<int64_t>(c.t) * c.batch, 4));
    if (c.conv_mask) {
        // All frames are kept except the last element, which is the final frame of the last batch
        // item in the [T, 1, B] layout.
        std::vector<float> m(static_cast<size_t>(c.t * c.batch), 1.0f);
        m.back() = 0.0f;
        p.conv_mask = h.tensor("conv_mask", {c.t, 1, c.batch}, m);
    }

    out.got =
        h.run([&](ggml_context* ctx, ggml_cgraph*) { return build_conformer_block(ctx, x, pos, view, p, nullptr); });
    out.args = std::move(args);
    // Example: FullF16 gets 4e-2 for its F16 weights, FullF32 gets 2e-4, and MaskAndBiasFlash with
    // kv 0 stays at 2e-4 despite flash.
    out.tol = c.weights == GGML_TYPE_F16 || (c.flash && c.kv_type != 0) ? 4e-2f : 2e-4f;
    return out;
}

// The short aliases keep table rows aligned under the column header. Rows that omit the trailing
// pos_proj and fused columns take their false defaults.
constexpr ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16;
// clang-format off
const Case kForms[] = {
    // name                       w    flash  T  B  mode     L   R  sty mask   bias   C  W cp dpw    ddw    cn  cl  cr cmask  kv
    {"FullF32",                   F32, false, 6, 1, "full", -1, -1, 0, false, false, 0, 0, 0, false, false, 0, -1, -1, false, 0},
    {"FullF32FlashHeadByHead",    F32, true,  6, 1, "full", -1, -1, 0, false, false, 0, 0, 0, false, false, 0, -1, -1, false, 0},
    {"FullF16",                   F16, false, 6, 1, "full", -1, -1, 0, false, false, 0, 0, 0, false, false, 1, -1, -1, true,  43},
    {"FullF16Flash",              F16, true,  6, 1, "full", -1, -1, 0, false, false, 0, 0, 0, false, false, 0, -1, -1, false, 43},
    {"PositionWindowBatched",     F32, false, 7, 2, "full",  2,  1, 0, false, false, 0, 0, 0, true,  true,  1, -1, -1, true,  0},
    {"PositionWindowFlashF16",    F16, true,  7, 2, "full",  4,  8, 0, false, false, 0, 0, 0, false, true,  0, -1, -1, false, 1},
    {"MaskAndBiasFlash",          F32, true,  6, 2, "full",  2,  2, 1, true,  true,  0, 0, 0, true,  false, 0,  4,  0, false, 0},
    {"MaskAndBias",               F16, false, 6, 1, "full", -1, -1, 1, true,  true,  0, 0, 0, false, false, 1,  3,  1, false, 0},
    {"WindowedChunks",            F32, false, 10, 1, "chunk", -1, -1, 0, false, false, 4, 6, 1, false, false, 0, -1, -1, false, 0},
    {"WindowedChunksFlashBatched", F32, true, 10, 2, "chunk", -1, -1, 0, false, false, 4, 6, 1, true,  true,  1, -1, -1, false, 1},
    {"WindowedChunksF16Flash",    F16, true,  9, 1, "chunk", -1, -1, 0, false, false, 3, 7, 2, false, false, 0, -1, -1, false, 43},
    {"PosProjFlash",              F32, true,  5, 2, "full", -1, -1, 0, false, false, 0, 0, 0, true,  false, 0, -1, -1, false, 0, true},
    {"PosProjWindow",             F32, false, 5, 1, "full",  1,  3, 0, false, false, 0, 0, 0, false, false, 0, -1, -1, false, 0, true},
    {"FusedFullF32",              F32, false, 6, 1, "full", -1, -1, 0, false, false, 0, 0, 0, true,  false, 0, -1, -1, false, 0, false, true},
    {"FusedFullFlashF16",         F16, true,  6, 1, "full", -1, -1, 0, false, false, 0, 0, 0, true,  false, 0, -1, -1, false, 43, false, true},
    {"FusedWindowBatchedMasked",  F32, false, 7, 2, "full",  2,  1, 0, false, false, 0, 0, 0, true,  true,  0, -1, -1, true,  0, false, true},
    {"FusedWindowFlashF16",       F16, true,  7, 2, "full",  4,  8, 0, false, false, 0, 0, 0, false, true,  0, -1, -1, false, 1, false, true},
    {"FusedMaskAndBiasFlash",     F32, true,  6, 2, "full",  2,  2, 1, true,  true,  0, 0, 0, true,  false, 0,  4,  0, true,  0, false, true},
    {"FusedMaskAndBiasLayerNorm", F16, false, 6, 1, "full", -1, -1, 1, true,  true,  0, 0, 0, false, false, 1,  3,  1, false, 0, false, true},
    {"FusedPosProjWindow",        F32, false, 5, 1, "full",  1,  3, 0, false, false, 0, 0, 0, true,  false, 0, -1, -1, false, 0, true, true},
    // Long enough for the blocked attention node.
    {"FusedLongFlashBatchedBias", F32, true, 130, 2, "full", -1, -1, 0, false, true,  0, 0, 0, true,  false, 0, -1, -1, true,  0, false, true},
    {"FusedLongFlashWindowF16",   F16, true, 131, 1, "full", 40, 20, 0, false, false, 0, 0, 0, true,  false, 0, -1, -1, false, 43, false, true},
    {"FusedLongFlashMaskPosProj", F32, true, 129, 1, "full", -1, -1, 1, true,  false, 0, 0, 0, true,  false, 0, -1, -1, false, 0, true, true},
};
// clang-format on

TEST(ConformerBlock, FormsMatchReference) {
    // Every case is computed before any reference runs, so a single reference invocation serves
    // the whole table.
    std::vector<Computed> computed;
    std::vector<Harness::ReferenceCall> calls;
    for (const Case& c : kForms) {
        computed.push_back(compute(c));
        // The pointer stays valid after later push_backs because the Harness itself lives on the
        // heap.
        calls.push_back({computed.back().h.get(), computed.back().args});
    }
    // want[i] answers calls[i], which was built from kForms[i], so results, tolerances and names
    // line up by index.
    const auto want = Harness::references("conformer_ref.py", calls);
    for (size_t i = 0; i < computed.size(); ++i)
        EXPECT_LT(max_abs_diff(computed[i].got, want[i]), computed[i].tol) << kForms[i].name;
}

// The minimum every non-table test shares. The flash KV type is set to F32, and the rest stay at
// BlockParams defaults.
BlockParams base_params() {
    BlockParams p;
    p.d_model = kD;
    p.n_head = kHeads;
    p.conv_kernel = kK;
    p.flash_kv_type = kFlashKvF32;
    return p;
}

// Streaming: chunks of kChunk frames with caches of kChunk frames; the convolution is
// causal (all kK - 1 padding frames on the left, from the cache).
constexpr int kChunk = 4, kCacheLen = 4;

enum class CacheForm { Frames, Projected };

// Lets gtest print the parameter readably in failure messages.
void PrintTo(CacheForm f, std::ostream* os) { *os << (f == CacheForm::Frames ? "frames" : "projected"); }

class ConformerCachedBlock : public testing::TestWithParam<CacheForm> {};

// One step of cached attention with 3 new frames over 4 cached ones, so keys number t_kv = 7. The
// tolerance is fixed at the F32 value.
Computed compute_cached(bool projected) {
    Computed out{std::make_unique<Harness>(), {}, {}, 2e-4f};
    Harness& h = *out.h;
    const BlockView view = make_view(h, GGML_TYPE_F32, 1);
    const int t = 3, l = kCacheLen, t_kv = l + t;
    BlockParams p = base_params();
    p.att_style = 1;
    p.conv_left = kK - 1;
    p.conv_right = 0;
    p.conv_norm = 1;
    ggml_tensor* x = h.random("x", {kD, t, 1}, 7, 1.0f);
    // A rectangular table needs T_q + T_kv - 1 = 3 + 7 - 1 = 9 rows, for distances 6 down to -2.
    ggml_tensor* pos = h.tensor("pos_emb", {kD, t + t_kv - 1}, pos_rows(l + t - 1, -(t - 1)));
    p.att_mask = h.tensor("att_mask", {t_kv, t, 1, 1}, sparse_mask(t_kv, t, 3));
    p.att_cache = h.random(projected ? "" : "att_cache", {kD, l, 1}, 8, 1.0f);
    // Holds kK - 1 = 4 frames of past input, the whole left padding of the causal convolution
    // (conv_left = kK - 1, conv_right = 0).
    p.conv_cache = h.random("conv_cache", {kK - 1, kD, 1}, 9, 1.0f);
    if (projected) {
        p.k_cache = h.random("k_cache", {kD, l, 1}, 10, 1.0f);
        p.v_cache = h.random("v_cache", {kD, l, 1}, 11, 1.0f);
    }
    out.got =
        h.run([&](ggml_context* ctx, ggml_cgraph*) { return build_conformer_block(ctx, x, pos, view, p, nullptr); });
    // These values are written out by hand and must track kD, kHeads, kK, t and the conv settings
    // set above.
    out.args = {"D=16",        "H=2",         "K=5",
                "T=3",         "B=1",         projected ? "mode=kv_cache" : "mode=att_cache",
                "att_style=1", "conv_norm=1", "conv_left=4",
                "conv_right=0"};
    return out;
}

// Both forms go to one reference invocation, and want[0] and want[1] follow the order of the call
// list.
TEST(ConformerCachedReference, BothCacheFormsMatchReference) {
    Computed frames = compute_cached(false), projected = compute_cached(true);
    const auto want =
        Harness::references("conformer_ref.py", {{frames.h.get(), frames.args}, {projected.h.get(), projected.args}});
    EXPECT_LT(max_abs_diff(frames.got, want[0]), frames.tol) << "frames";
    EXPECT_LT(max_abs_diff(projected.got, want[1]), projected.tol) << "projected";
}

TEST_P(ConformerCachedBlock, StreamingChunksEqualOnePassOverTheirConcatenation) {
    const bool projected = GetParam() == CacheForm::Projected;
    Harness h;
    const BlockView view = make_view(h, GGML_TYPE_F32, 1);
    // Two chunks of kChunk = 4 frames, 8 frames in all.
    const int t = 2 * kChunk;
    const std::vector<float> x_all = testkit::random_normal(static_cast<size_t>(kD) * t, 7, 1.0f);

    // One pass: every frame sees the frames of its own chunk and of the chunk before.
    BlockParams whole = base_params();
    whole.flash = true;
    whole.att_style = 1;
    whole.conv_left = kK - 1;
    whole.conv_right = 0;
    // A key is hidden only when its chunk comes after the query's. Query 2 (chunk 0) cannot see
    // keys 4..7, while query 5 sees all eight. With kCacheLen equal to kChunk, the second streamed
    // chunk's cache holds exactly chunk 0.
    std::vector<float> chunk_causal(static_cast<size_t>(t * t), 0.0f);
    for (int q = 0; q < t; ++q)
        for (int k = 0; k < t; ++k)
            if (k / kChunk > q / kChunk) chunk_causal[static_cast<size_t>(q * t + k)] = kNegInf;
    whole.att_mask = h.tensor("", {t, t, 1, 1}, chunk_causal);
    ggml_tensor* x = h.tensor("", {kD, t, 1}, x_all);
    ggml_tensor* pos = h.tensor("", {kD, 2 * t - 1}, pos_rows(t - 1, -(t - 1)));
    const std::vector<float> one_pass = h.run(
        [&](ggml_context* ctx, ggml_cgraph*) { return build_conformer_block(ctx, x, pos, view, whole, nullptr); });

    // Chunks: the first one's (zero) caches are masked out.
    ggml_tensor* att_cache = h.zeros({kD, kCacheLen, 1});
    ggml_tensor* conv_cache = h.zeros({kK - 1, kD, 1});
    ggml_tensor* k_cache = h.zeros({kD, kCacheLen, 1});
    ggml_tensor* v_cache = h.zeros({kD, kCacheLen, 1});
    // Each chunk attends over 4 cached plus 4 new frames, 8 keys. Its table needs 4 + 8 - 1 = 11
    // rows, distances 7 down to -3.
    const int t_kv = kCacheLen + kChunk;
    ggml_tensor* chunk_pos = h.tensor("", {kD, kChunk + t_kv - 1}, pos_rows(kCacheLen + kChunk - 1, -(kChunk - 1)));
    // The first chunk hides cache keys 0..3, so the zeroed caches add nothing. The second mask is
    // all zeros because by then the caches hold chunk 0.
    std::vector<float> first_mask(static_cast<size_t>(t_kv * kChunk), 0.0f);
    for (int q = 0; q < kChunk; ++q)
        for (int k = 0; k < kCacheLen; ++k)
            first_mask[static_cast<size_t>(q * t_kv + k)] = kNegInf;
    ggml_tensor* masks[2] = {h.tensor("", {t_kv, kChunk, 1, 1}, first_mask),
                             h.tensor("", {t_kv, kChunk, 1, 1}, std::vector<float>(first_mask.size(), 0.0f))};
    std::vector<float> streamed;
    for (int c = 0; c < 2; ++c) {
        BlockParams p = base_params();
        p.att_style = 1;
        p.att_mask = masks[c];
        p.conv_left = kK - 1;
        p.conv_right = 0;
        p.att_cache = att_cache;
        p.conv_cache = conv_cache;
        // Each chunk writes its updated caches into fresh tensors, which become the inputs of the
        // next chunk once it has run.
        p.att_cache_out = h.zeros({kD, kCacheLen, 1});
        p.conv_cache_out = h.zeros({kK - 1, kD, 1});
        if (projected) {
            p.k_cache = k_cache;
            p.v_cache = v_cache;
            p.k_cache_out = h.zeros({kD, kCacheLen, 1});
            p.v_cache_out = h.zeros({kD, kCacheLen, 1});
        }
        // Frames c * 4 to c * 4 + 3 of the whole input. With x_all laid out [kD, t], the slice
        // covers c * kChunk * kD floats onward.
        ggml_tensor* xc =
            h.tensor("", {kD, kChunk, 1}, {x_all.begin() + c * kChunk * kD, x_all.begin() + (c + 1) * kChunk * kD});
        const std::vector<float> out = h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
            // The graph exists only inside the build callback, and p is captured by reference, so
            // the builder receives it through p.
            p.graph = gf;
            return build_conformer_block(ctx, xc, chunk_pos, view, p, nullptr);
        });
        streamed.insert(streamed.end(), out.begin(), out.end());
        // The outputs become the next chunk's inputs. In the frames form the k and v entries
        // simply carry along whatever p held.
        att_cache = p.att_cache_out;
        conv_cache = p.conv_cache_out;
        k_cache = p.k_cache_out;
        v_cache = p.v_cache_out;
    }
    // Outputs are concatenated chunk by chunk, matching the frame order of the one-pass result.
    EXPECT_LT(max_abs_diff(streamed, one_pass), 2e-4f);
}

INSTANTIATE_TEST_SUITE_P(Forms, ConformerCachedBlock, testing::Values(CacheForm::Frames, CacheForm::Projected),
                         [](const testing::TestParamInfo<CacheForm>& i) {
                             return std::string(i.param == CacheForm::Frames ? "Frames" : "Projected");
                         });

// Each bad setup must make the builder return null and print exactly one message line to stderr.
TEST(ConformerGeometry, BadGeometryReturnsNullWithAMessage) {
    Harness h;
    const BlockView view = make_view(h, GGML_TYPE_F32, 1);
    ggml_tensor* x = h.random("", {kD, 3, 1}, 7, 1.0f);
    // A 4-frame cache with T = 3 makes T_kv = 7, so a rectangular table must have 3 + 7 - 1 = 9
    // rows. pos8 is one short.
    ggml_tensor* cache = h.zeros({kD, 4, 1});
    ggml_tensor* pos8 = h.random("", {kD, 8}, 8, 1.0f);
    ggml_tensor* pos9 = h.random("", {kD, 9}, 8, 1.0f);
    // Its last dimension is 3, while T = 3 with C = 4 gives N = 1 chunk and B = 1, so N * B = 1 is
    // required.
    ggml_tensor* mask = h.zeros({6, 4, 1, 3});
    struct Case {
        const char* what;
        BlockParams p;
        ggml_tensor* pos;
        const char* message;
    };
    BlockParams rect = base_params();
    rect.att_style = 1;
    rect.att_cache = cache;
    BlockParams windowed = base_params();
    windowed.chunk = 4;
    windowed.window = 6;
    windowed.att_mask = mask; // [W, C, 1, N*B] with N = 1 expected
    // The mask is correct here, so the cache alone makes this geometry invalid.
    BlockParams windowed_cached = windowed; // windows need square attention
    windowed_cached.att_mask = h.zeros({6, 4, 1, 1});
    windowed_cached.att_cache = cache;
    const Case cases[] = {
        {"rectangular", rect, pos8, "conformer rel_pos_mhsa: rectangular pos_emb length 8 != T_q + T_kv - 1 = 9\n"},
        {"windowed", windowed, pos9,
         "conformer rel_pos_mhsa: invalid windowed attention geometry (T=3 B=1 C=4 W=6 N=1 pos=9)\n"},
        {"windowed over a cache", windowed_cached, pos9,
         "conformer rel_pos_mhsa: invalid windowed attention geometry (T=3 B=1 C=4 W=6 N=1 pos=9)\n"},
    };
    for (const Case& c : cases) {
        // Capture starts before each build, so the comparison covers only that case's output,
        // trailing newline included.
        testing::internal::CaptureStderr();
        bool was_null = false;
        // The null return is recorded inside the callback, since the outer run only returns
        // values.
        h.run([&](ggml_context* ctx, ggml_cgraph*) {
            ggml_tensor* out = build_conformer_block(ctx, x, c.pos, view, c.p, nullptr);
            was_null = out == nullptr;
            return out;
        });
        EXPECT_TRUE(was_null) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
    }
}

TEST(ConformerObserver, SeesFiveStagesInOrder) {
    Harness h;
    const BlockView view = make_view(h, GGML_TYPE_F32, 1);
    ggml_tensor* x = h.random("", {kD, 3, 1}, 7, 1.0f);
    // Five rows = 2 * 3 - 1, the full relative table for 3 frames.
    ggml_tensor* pos = h.random("", {kD, 5}, 8, 1.0f);
    std::vector<std::string> stages;
    BlockObserver obs;
    obs.user = &stages;
    // A captureless lambda converts to the plain function pointer the observer holds, with the
    // vector passed through user. Each stage tensor must keep kD as its first dimension.
    obs.callback = [](void* user, const char* stage, ggml_tensor* t) {
        static_cast<std::vector<std::string>*>(user)->push_back(stage);
        EXPECT_EQ(t->ne[0], kD);
    };
    h.run(
        [&](ggml_context* ctx, ggml_cgraph*) { return build_conformer_block(ctx, x, pos, view, base_params(), &obs); });
    EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
    // An observer with no callback set goes through a run with no expectations attached; finishing
    // the run is the whole check.
    BlockObserver no_callback;
    h.run([&](ggml_context* ctx, ggml_cgraph*) {
        return build_conformer_block(ctx, x, pos, view, base_params(), &no_callback);
    });
}

} // namespace
} // namespace transcribe::conformer
