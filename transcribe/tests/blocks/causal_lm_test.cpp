/*
 * Checks the causal LM block builders on a small grouped-head model (4 query heads over 2 KV
 * heads) across four variants of weight type, flash attention, KV cache type and Q/K norm.
 * `LmSetup` fills a harness with seeded weights and one seven-token input; `prefill` writes a
 * fresh cache and returns the block output. Each test compares one path against another: step and
 * chunked decoding against whole prefill, batched builders against serial runs, and prefill
 * against a reference script run for all variants together. Every path works on layer 1 of a
 * two-layer cache, so layer offsets are exercised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/kv_cache.h"
#include "graph_harness.h"
#include "random_weights.h"
#include "reference.h"
#include "log_lines.h"

namespace transcribe::causal_lm {
namespace {

using blocks_test::Harness;
using testkit::max_abs_diff;

constexpr int kEmbd = 16, kHead = 4, kHeadKv = 2, kHeadDim = 8, kFf = 24, kTokens = 7, kCtx = 16, kLayers = 2;
constexpr int kLayer = 1; // the second layer, so layer offsets are exercised

// Builds the F16 causal mask for `n_rows` queries starting at `first_pos` over `n_kv` cache keys;
// callers turn it into floats because the harness takes float data and converts it to the
// requested type.
std::vector<ggml_fp16_t> causal_rows(int n_rows, int n_kv, int first_pos) {
    std::vector<ggml_fp16_t> m(static_cast<size_t>(n_rows) * n_kv);
    fill_prefill_chunk_mask(m.data(), n_kv, n_rows, first_pos);
    return m;
}

std::vector<float> to_f32(const std::vector<ggml_fp16_t>& h) {
    std::vector<float> f(h.size());
    for (size_t i = 0; i < h.size(); ++i)
        f[i] = ggml_fp16_to_fp32(h[i]);
    return f;
}

// Columns [from, from + n) of a [rows, cols] matrix stored column-major (ggml [rows, cols]).
std::vector<float> cols(const std::vector<float>& m, int rows, int from, int n) {
    // Column-major storage keeps each column contiguous; with 16 rows, `from` 2 and `n` 3 the
    // slice is elements 32..79.
    return {m.begin() + static_cast<ptrdiff_t>(from) * rows, m.begin() + static_cast<ptrdiff_t>(from + n) * rows};
}

struct Variant {
    ggml_type weights;
    bool flash;
    // 1 means an F16 cache and 0 an F32 one, as the names below spell out.
    int kv_type;
    bool qk_norm;
};

std::string variant_name(const testing::TestParamInfo<Variant>& info) {
    const Variant& v = info.param;
    // Gives parameterised test names such as `F16wFlashF16kv`.
    return std::string(v.weights == GGML_TYPE_F16 ? "F16w" : "F32w") + (v.flash ? "Flash" : "Plain") +
           (v.kv_type == 1 ? "F16kv" : "F32kv") + (v.qk_norm ? "QkNorm" : "");
}

struct LmSetup {
    explicit LmSetup(Variant v) : variant(v) {
        params.n_head = kHead;
        params.n_head_kv = kHeadKv;
        params.head_dim = kHeadDim;
        params.n_ctx_orig = 4096;
        params.rms_eps = 1e-6f;
        params.rope_theta = 10000.0f;
        const ggml_type w = v.weights;
        view.attn_norm = h.tensor("attn_norm", {kEmbd}, testkit::random_uniform(kEmbd, 1, 0.5f, 1.5f));
        view.ffn_norm = h.tensor("ffn_norm", {kEmbd}, testkit::random_uniform(kEmbd, 2, 0.5f, 1.5f));
        view.wq = h.random("wq", {kEmbd, kHead * kHeadDim}, 3, 0.3f, w);
        view.wk = h.random("wk", {kEmbd, kHeadKv * kHeadDim}, 4, 0.3f, w);
        view.wv = h.random("wv", {kEmbd, kHeadKv * kHeadDim}, 5, 0.3f, w);
        view.wo = h.random("wo", {kHead * kHeadDim, kEmbd}, 6, 0.3f, w);
        if (v.qk_norm) {
            view.q_norm = h.tensor("q_norm", {kHeadDim}, testkit::random_uniform(kHeadDim, 7, 0.5f, 1.5f));
            view.k_norm = h.tensor("k_norm", {kHeadDim}, testkit::random_uniform(kHeadDim, 8, 0.5f, 1.5f));
        }
        // Gate and up come packed as one [kEmbd, 2*kFf] tensor.
        view.ffn_gate_up = h.random("gate_up", {kEmbd, 2 * kFf}, 9, 0.3f, w);
        view.ffn_down = h.random("down", {kFf, kEmbd}, 10, 0.3f, w);
        x_all = testkit::random_normal(static_cast<size_t>(kEmbd) * kTokens, 11, 1.0f);
        // The input is registered with the harness under the name `x`; prefill builds its own
        // column tensors from `x_all`.
        h.tensor("x", {kEmbd, kTokens}, x_all);
        // Any F16 weight or cache, or flash attention, loosens the reference tolerance from 2e-4
        // to 3e-2.
        tol = (v.weights == GGML_TYPE_F16 || v.kv_type == 1 || v.flash) ? 3e-2f : 2e-4f;
    }

    std::vector<std::string> reference_args() const {
        // These values must match the constants above, since the reference script recomputes the
        // block from them.
        return {"n_head=" + std::to_string(kHead),
                "n_head_kv=" + std::to_string(kHeadKv),
                "head_dim=" + std::to_string(kHeadDim),
                "eps=1e-6",
                "theta=10000",
                "T=" + std::to_string(kTokens),
                "n_ff=" + std::to_string(kFf)};
    }

    KvCache new_cache(int n_batch = 1) {
        KvCache c;
        // Arguments: 16 positions, head width 8, 2 KV heads, 2 layers, `n_batch` slots and the
        // variant's cache type. EXPECT rather than ASSERT lets the cache still be returned on
        // failure.
        EXPECT_TRUE(kv_init_batched(c, h.backend(), kCtx, kHeadDim, kHeadKv, kLayers, n_batch, variant.kv_type));
        return c;
    }

    std::vector<int32_t> positions(int from, int n) {
        std::vector<int32_t> p(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            p[static_cast<size_t>(i)] = from + i;
        return p;
    }

    // Prefill of the first n tokens of x_all into `cache`; returns the block output.
    std::vector<float> prefill(KvCache& cache, int n, bool last_only, int slot = 0, int n_slots = 1,
                               const std::vector<float>* x_src = nullptr, int flash = -1) {
        const std::vector<float>& src = x_src ? *x_src : x_all;
        ggml_tensor* x = h.tensor("", {kEmbd, n}, cols(src, kEmbd, 0, n));
        // Prefill always starts at position 0, so the mask is n by n and covers only the chunk's
        // own rows.
        ggml_tensor* mask = h.tensor("", {n, n}, to_f32(causal_rows(n, n, 0)), GGML_TYPE_F16);
        ggml_tensor* pos = h.ints({n}, positions(0, n));
        // A `flash` of -1 keeps the variant's setting and 1 forces flash; `slot` and `n_slots`
        // choose which batch slot of the cache is written.
        BlockOpts opts{flash < 0 ? variant.flash : flash == 1, last_only, slot, n_slots};
        return h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
            return block_prefill(ctx, gf, x, view, params, cache, kLayer, n, mask, pos, opts);
        });
    }

    Variant variant;
    Harness h;
    BlockView view;
    BlockParams params;
    std::vector<float> x_all;
    float tol = 0;
};

class CausalLmBlock : public testing::TestWithParam<Variant> {
protected:
    LmSetup s{GetParam()};
};

TEST_P(CausalLmBlock, StepByStepDecodingEqualsPrefillRows) {
    KvCache whole = s.new_cache();
    const std::vector<float> all = s.prefill(whole, kTokens, false);
    const std::vector<float> last = s.prefill(whole, kTokens, true);
    // Asking for the last row only must give the same values as the last column of the full
    // output.
    EXPECT_LT(max_abs_diff(last, cols(all, kEmbd, kTokens - 1, 1)), 1e-5f);

    KvCache cache = s.new_cache();
    const int first = 3;
    // Three tokens go into the cache, then positions 3..6 are decoded one at a time against them.
    s.prefill(cache, first, true);
    for (int p = first; p < kTokens; ++p) {
        ggml_tensor* x = s.h.tensor("", {kEmbd, 1}, cols(s.x_all, kEmbd, p, 1));
        // One query row over all 16 cache slots, masked from position `p`; `rows` names the cache
        // row this token's key and value go to.
        ggml_tensor* mask = s.h.tensor("", {kCtx, 1}, to_f32(causal_rows(1, kCtx, p)), GGML_TYPE_F16);
        ggml_tensor* pos = s.h.ints({1}, {p});
        ggml_tensor* rows = s.h.rows_i64({p});
        const std::vector<float> got = s.h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
            return block_step(ctx, gf, x, s.view, s.params, cache, kLayer, kCtx, mask, pos, rows, s.variant.flash);
        });
        EXPECT_LT(max_abs_diff(got, cols(all, kEmbd, p, 1)), 2e-3f) << "position " << p;
    }
}

TEST_P(CausalLmBlock, ChunkedPrefillEqualsWholePrefill) {
    KvCache whole = s.new_cache();
    const std::vector<float> all = s.prefill(whole, kTokens, false);

    KvCache cache = s.new_cache();
    const int chunk = 3;
    // Chunks of 3, 3 and 1 tokens at `n_past` 0, 3 and 6, each masked against the whole 16-slot
    // cache.
    for (int n_past = 0; n_past < kTokens; n_past += chunk) {
        const int n = std::min(chunk, kTokens - n_past);
        ggml_tensor* x = s.h.tensor("", {kEmbd, n}, cols(s.x_all, kEmbd, n_past, n));
        ggml_tensor* mask = s.h.tensor("", {kCtx, n}, to_f32(causal_rows(n, kCtx, n_past)), GGML_TYPE_F16);
        ggml_tensor* pos = s.h.ints({n}, s.positions(n_past, n));
        std::vector<int64_t> r;
        for (int i = 0; i < n; ++i)
            r.push_back(n_past + i);
        ggml_tensor* rows = s.h.rows_i64(r);
        const std::vector<float> got = s.h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
            return block_step_n(ctx, gf, x, s.view, s.params, cache, kLayer, n, kCtx, mask, pos, rows, s.variant.flash);
        });
        EXPECT_LT(max_abs_diff(got, cols(all, kEmbd, n_past, n)), 2e-3f) << "chunk at " << n_past;
    }
}

TEST_P(CausalLmBlock, BatchedFormsEqualSerialOnes) {
    const int n_batch = 2, n = 4;
    const std::vector<float> x_other = testkit::random_normal(static_cast<size_t>(kEmbd) * kTokens, 12, 1.0f);
    const std::vector<float>* inputs[n_batch] = {&s.x_all, &x_other};

    // Serial: each slot in its own ordinary cache, s.prefill then one step.
    std::vector<float> serial_prefill, serial_step;
    for (int slot = 0; slot < n_batch; ++slot) {
        KvCache c = s.new_cache();
        // Flash is forced on the serial side too, so both sides use the same attention.
        const std::vector<float> pre = s.prefill(c, n, false, 0, 1, inputs[slot], 1); // batched forms are flash-only
        serial_prefill.insert(serial_prefill.end(), pre.begin(), pre.end());
        ggml_tensor* x = s.h.tensor("", {kEmbd, 1}, cols(*inputs[slot], kEmbd, n, 1));
        ggml_tensor* mask = s.h.tensor("", {kCtx, 1}, to_f32(causal_rows(1, kCtx, n)), GGML_TYPE_F16);
        ggml_tensor* pos = s.h.ints({1}, {n});
        ggml_tensor* rows = s.h.rows_i64({n});
        const std::vector<float> st = s.h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
            return block_step(ctx, gf, x, s.view, s.params, c, kLayer, kCtx, mask, pos, rows, true);
        });
        serial_step.insert(serial_step.end(), st.begin(), st.end());
    }

    KvCache batched = s.new_cache(n_batch);
    std::vector<float> xb, maskb, xs, masks;
    std::vector<int32_t> posb, poss;
    std::vector<int64_t> rowsb, rowss;
    // Inputs are stacked slot after slot; positions and cache rows restart at 0 in each slot, so
    // rows are relative to the slot.
    for (int slot = 0; slot < n_batch; ++slot) {
        const auto x = cols(*inputs[slot], kEmbd, 0, n);
        xb.insert(xb.end(), x.begin(), x.end());
        const auto m = to_f32(causal_rows(n, n, 0));
        maskb.insert(maskb.end(), m.begin(), m.end());
        for (int i = 0; i < n; ++i) {
            posb.push_back(i);
            rowsb.push_back(i);
        }
        const auto x1 = cols(*inputs[slot], kEmbd, n, 1);
        xs.insert(xs.end(), x1.begin(), x1.end());
        const auto m1 = to_f32(causal_rows(1, kCtx, n));
        masks.insert(masks.end(), m1.begin(), m1.end());
        poss.push_back(n);
        // The step token in every slot is token `n` at position and row `n`.
        rowss.push_back(n);
    }
    ggml_tensor* x = s.h.tensor("", {kEmbd, n * n_batch}, xb);
    ggml_tensor* mask = s.h.tensor("", {n, n * n_batch}, maskb, GGML_TYPE_F16);
    ggml_tensor* pos = s.h.ints({n * n_batch}, posb);
    ggml_tensor* rows = s.h.rows_i64(rowsb);
    const std::vector<float> got_prefill = s.h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
        return block_prefill_batched(ctx, gf, x, s.view, s.params, batched, kLayer, n, n_batch, mask, pos, rows, true);
    });
    EXPECT_LT(max_abs_diff(got_prefill, serial_prefill), 1e-5f);

    ggml_tensor* x1 = s.h.tensor("", {kEmbd, n_batch}, xs);
    ggml_tensor* mask1 = s.h.tensor("", {kCtx, n_batch}, masks, GGML_TYPE_F16);
    ggml_tensor* pos1 = s.h.ints({n_batch}, poss);
    ggml_tensor* rows1 = s.h.rows_i64(rowss);
    const std::vector<float> got_step = s.h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
        return block_step_batched(ctx, gf, x1, s.view, s.params, batched, kLayer, kCtx, n_batch, mask1, pos1, rows1,
                                  true);
    });
    EXPECT_LT(max_abs_diff(got_step, serial_step), 1e-5f);

    // The same slots filled one at a time by the ordinary prefill into their slot rows.
    KvCache by_slot = s.new_cache(n_batch);
    // Ordinary prefill into each slot's rows of a batched cache must leave the layout that the
    // batched step reads.
    for (int slot = 0; slot < n_batch; ++slot)
        s.prefill(by_slot, n, false, slot, n_batch, inputs[slot], 1);
    const std::vector<float> got_slots = s.h.run([&](ggml_context* ctx, ggml_cgraph* gf) {
        return block_step_batched(ctx, gf, x1, s.view, s.params, by_slot, kLayer, kCtx, n_batch, mask1, pos1, rows1,
                                  true);
    });
    EXPECT_LT(max_abs_diff(got_slots, serial_step), 1e-5f);
}

// Four variants cover each weight type, flash setting, cache type and Q/K norm setting twice.
const Variant kVariants[] = {{GGML_TYPE_F32, false, 0, false},
                             {GGML_TYPE_F32, true, 0, true},
                             {GGML_TYPE_F16, false, 1, true},
                             {GGML_TYPE_F16, true, 1, false}};

INSTANTIATE_TEST_SUITE_P(Variants, CausalLmBlock, testing::ValuesIn(kVariants), variant_name);

TEST(CausalLmReference, PrefillOfEveryVariantMatches) {
    // Setups are held by `unique_ptr` because `calls` stores pointers to their harnesses, which
    // must stay valid as the vector grows.
    std::vector<std::unique_ptr<LmSetup>> setups;
    std::vector<std::vector<float>> got;
    std::vector<Harness::ReferenceCall> calls;
    for (const Variant& v : kVariants) {
        setups.push_back(std::make_unique<LmSetup>(v));
        LmSetup& s = *setups.back();
        KvCache cache = s.new_cache();
        got.push_back(s.prefill(cache, kTokens, false));
        calls.push_back({&s.h, s.reference_args()});
    }
    // One call runs the reference for every harness and returns results in the order of `calls`.
    const auto want = Harness::references("causal_lm_ref.py", calls);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_LT(max_abs_diff(got[i], want[i]), setups[i]->tol) << variant_name({kVariants[i], i});
}

TEST(CausalLmBatched, WithoutFlashTheBatchedBuildersRefuse) {
    Harness h;
    KvCache cache;
    // 8 positions, head width 4, one KV head, one layer, two slots, F32 cache.
    ASSERT_TRUE(kv_init_batched(cache, h.backend(), 8, 4, 1, 1, 2, 0));
    BlockView view;
    BlockParams params;
    testkit::captured_log().clear();
    ggml_init_params ip{1024 * 1024, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    // The builders refuse before reading any input, so null tensors and graph are enough; flash
    // set to false is the only reason for refusal here.
    EXPECT_EQ(block_step_batched(ctx, nullptr, nullptr, view, params, cache, 0, 8, 2, nullptr, nullptr, nullptr, false),
              nullptr);
    EXPECT_EQ(
        block_prefill_batched(ctx, nullptr, nullptr, view, params, cache, 0, 2, 2, nullptr, nullptr, nullptr, false),
        nullptr);
    ggml_free(ctx);
    EXPECT_TRUE(testkit::logged("causal_lm block_step_batched: non-flash path unsupported"));
    EXPECT_TRUE(testkit::logged("causal_lm block_prefill_batched: non-flash unsupported"));
}

} // namespace
} // namespace transcribe::causal_lm
