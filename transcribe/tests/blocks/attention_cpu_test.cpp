// The blocked attention node against attention computed in double precision, across head
// widths, lengths that are no multiple of its blocks, grouped heads, batches, F16 and F32 keys
// and values, additive masks; its bits on any thread count and beside any other rows; and its
// fallback to ggml's flash attention.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/attention_cpu.h"
#include "ggml-cpu.h"

namespace {

using namespace transcribe::blocks;

// Mask layouts: `f16_shared` has one F16 mask per batch item shared by all heads; `f32_per_head`
// has one F32 mask per head shared by all batch items; `f32_key_padding` has a single row per
// batch item that applies to every query and head.
enum class Mask { none, f16_shared, f32_per_head, f32_key_padding };

struct Case {
    const char* name;
    // `dk` and `dv` are the key and value widths. `heads` must be a multiple of `kv_heads`, and
    // each group of `heads / kv_heads` query heads shares one key/value head.
    int64_t dk, dv, n_q, n_kv, heads, kv_heads, batch;
    ggml_type k_type, v_type;
    Mask mask;
};

// Lengths off the 32-row and 64-key blocks; widths under, at and over one 64-wide chunk.
const Case k_cases[] = {
    {"whisper_like", 64, 64, 150, 150, 6, 6, 1, GGML_TYPE_F32, GGML_TYPE_F32, Mask::none},
    {"width80_f16_masked_batch", 80, 80, 77, 203, 2, 2, 2, GGML_TYPE_F16, GGML_TYPE_F16, Mask::f16_shared},
    {"width128_grouped_bias", 128, 128, 40, 129, 4, 2, 1, GGML_TYPE_F32, GGML_TYPE_F16, Mask::f32_per_head},
    {"width24", 24, 24, 200, 131, 3, 3, 1, GGML_TYPE_F16, GGML_TYPE_F32, Mask::none},
    {"dk_differs_from_dv", 40, 72, 33, 128, 2, 1, 2, GGML_TYPE_F32, GGML_TYPE_F32, Mask::f16_shared},
    {"key_padding_rows", 64, 64, 70, 230, 2, 2, 3, GGML_TYPE_F32, GGML_TYPE_F32, Mask::f32_key_padding},
};

// Keys a batch item does not have, hidden the way batched runs hide them.
constexpr float k_hidden = -1e30f;
// Batch item `b` keeps its first `n_kv - 37*b` keys; for "key_padding_rows" (`n_kv` 230, batch 3)
// that is 230, 193 and 156.
int64_t valid_keys(const Case& c, int64_t b) { return c.n_kv - 37 * b; }

// A deterministic linear-congruential step. The top 24 bits taken mod 2001 and shifted by 1000
// give a value in [-1, 1] in steps of 0.001, always the same for a given seed.
float value(uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return float(int64_t(state >> 40) % 2001 - 1000) / 1000.0f;
}

// A [d, heads, n, batch] tensor (the projections' layout) seen as [d, n, heads, batch].
ggml_tensor* heads_view(ggml_context* ctx, ggml_type type, int64_t d, int64_t heads, int64_t n, int64_t batch,
                        uint64_t seed, float amplitude) {
    // The data is written in memory order of the projection layout. The permuted view returned
    // below has non-contiguous strides, so the kernel under test must follow `nb` and not assume a
    // packed layout.
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, d, heads, n, batch);
    uint64_t state = seed;
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        const float x = amplitude * value(state);
        if (type == GGML_TYPE_F16)
            static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(x);
        else
            static_cast<float*>(t->data)[i] = x;
    }
    return ggml_permute(ctx, t, 0, 2, 1, 3);
}

// Reads through the byte strides, so it works on the permuted views and on both F16 and F32
// tensors.
float element(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const char* p = static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    return t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(p))
                                    : *reinterpret_cast<const float*>(p);
}

// Owns a context that allocates tensor data (`no_alloc` false, 64 MiB), so inputs are filled
// directly and graphs run on it with `ggml_graph_compute_with_ctx`.
struct Problem {
    ggml_context* ctx = nullptr;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *mask = nullptr;
    float scale = 0.0f;

    Problem(const Case& c, uint64_t seed) {
        ggml_init_params ip{size_t(64) << 20, nullptr, false};
        ctx = ggml_init(ip);
        // q, k and v use seeds `seed`, `seed + 1` and `seed + 2`, so each Problem is reproducible
        // from its seed alone.
        q = heads_view(ctx, GGML_TYPE_F32, c.dk, c.heads, c.n_q, c.batch, seed, 1.5f);
        k = heads_view(ctx, c.k_type, c.dk, c.kv_heads, c.n_kv, c.batch, seed + 1, 1.5f);
        v = heads_view(ctx, c.v_type, c.dv, c.kv_heads, c.n_kv, c.batch, seed + 2, 1.0f);
        // Standard scaling by 1/sqrt(dk); dk 64 gives 0.125.
        scale = 1.0f / std::sqrt(float(c.dk));
        if (c.mask == Mask::f16_shared) {
            // Padding keys past a per-batch length, and one query row that sees nothing.
            mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, c.n_kv, c.n_q + 3, 1, c.batch);
            for (int64_t b = 0; b < c.batch; ++b)
                for (int64_t i = 0; i < c.n_q + 3; ++i)
                    for (int64_t j = 0; j < c.n_kv; ++j) {
                        // With `n_kv` 203, item 0 hides keys 196..202 and item 1 hides keys
                        // 189..202. Row 5 hides every key in every item.
                        const bool hidden = j >= c.n_kv - 7 * (b + 1) || i == 5;
                        // Keys that are not hidden get a bias from {-0.5, -0.25, 0, 0.25, 0.5}.
                        const float m = hidden ? -INFINITY : 0.25f * float((i + 2 * j) % 5) - 0.5f;
                        static_cast<ggml_fp16_t*>(mask->data)[(b * (c.n_q + 3) + i) * c.n_kv + j] = ggml_fp32_to_fp16(m);
                    }
        } else if (c.mask == Mask::f32_per_head) {
            mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.n_kv, c.n_q, c.heads, 1);
            uint64_t state = seed + 3;
            // Per-head biases in [-2, 2], with one mask shared by every batch item.
            for (int64_t i = 0; i < ggml_nelements(mask); ++i) static_cast<float*>(mask->data)[i] = 2.0f * value(state);
        } else if (c.mask == Mask::f32_key_padding) {
            mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.n_kv, 1, 1, c.batch);
            for (int64_t b = 0; b < c.batch; ++b)
                for (int64_t j = 0; j < c.n_kv; ++j)
                    static_cast<float*>(mask->data)[b * c.n_kv + j] = j < valid_keys(c, b) ? 0.0f : k_hidden;
        }
    }
    ~Problem() { ggml_free(ctx); }

    // Rebuilds the graph from `out` on every call, so the same node can be run with different
    // thread counts. EXPECT rather than ASSERT lets the output still be returned and compared on
    // failure.
    std::vector<float> run(ggml_tensor* out, int threads) const {
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
        const float* d = static_cast<const float*>(out->data);
        return std::vector<float>(d, d + ggml_nelements(out));
    }

    // [dv, heads, n_q, batch] in double precision.
    std::vector<double> reference(const Case& c) const {
        // Flat output index `((b*n_q + i)*heads + h)*dv + d`, the same order the node writes its
        // [dv, heads, n_q, batch] result.
        std::vector<double> out(size_t(c.dv * c.heads * c.n_q * c.batch));
        std::vector<double> s(size_t(c.n_kv));
        for (int64_t b = 0; b < c.batch; ++b)
            for (int64_t h = 0; h < c.heads; ++h)
                for (int64_t i = 0; i < c.n_q; ++i) {
                    // Maps query head to key/value head; with 4 heads over 2, heads 0 and 1 read
                    // kv head 0, and heads 2 and 3 read kv head 1.
                    const int64_t hk = h / (c.heads / c.kv_heads);
                    double mx = -INFINITY;
                    for (int64_t j = 0; j < c.n_kv; ++j) {
                        double dot = 0;
                        for (int64_t d = 0; d < c.dk; ++d) dot += double(element(q, d, i, h, b)) * element(k, d, j, hk, b);
                        s[size_t(j)] = dot * scale;
                        // The mask broadcasts like the kernel's: one row when `ne[1]` is 1, and
                        // head and batch indices taken modulo the mask's `ne[2]` and `ne[3]`.
                        if (mask) s[size_t(j)] += element(mask, j, mask->ne[1] == 1 ? 0 : i, h % mask->ne[2], b % mask->ne[3]);
                        mx = std::max(mx, s[size_t(j)]);
                    }
                    double* o = &out[size_t(((b * c.n_q + i) * c.heads + h) * c.dv)];
                    // A row whose keys are all -INFINITY has no softmax; its output stays at the
                    // zeros the vector was built with, and the test expects the kernel to give
                    // zeros too.
                    if (mx == -INFINITY) continue;
                    double sum = 0;
                    // Subtracting the row max keeps exp from overflowing. `s` is reused to hold
                    // the unnormalised weights.
                    for (int64_t j = 0; j < c.n_kv; ++j) sum += s[size_t(j)] = std::exp(s[size_t(j)] - mx);
                    for (int64_t j = 0; j < c.n_kv; ++j)
                        for (int64_t d = 0; d < c.dv; ++d) o[d] += s[size_t(j)] / sum * element(v, d, j, hk, b);
                }
        return out;
    }
};

// `flash_attention_blocked` reports false when the blocked kernel cannot run on this processor,
// which the tests treat as missing AVX-512F.
bool blocked_kernel_runs_here() {
    Case c = k_cases[0];
    Problem p(c, 1);
    return flash_attention_blocked(p.q, p.k, p.v, nullptr);
}

TEST(AttentionCpu, MatchesDoublePrecisionAttentionForEveryShape) {
    if (!blocked_kernel_runs_here()) GTEST_SKIP() << "no AVX-512F";
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        Problem p(c, 7);
        ggml_tensor* out = flash_attention(p.ctx, p.q, p.k, p.v, p.mask, p.scale);
        // A custom op shows that the blocked kernel was chosen rather than ggml's flash attention.
        ASSERT_EQ(out->op, GGML_OP_CUSTOM);
        ASSERT_EQ(out->ne[0], c.dv);
        ASSERT_EQ(out->ne[1], c.heads);
        ASSERT_EQ(out->ne[2], c.n_q);
        ASSERT_EQ(out->ne[3], c.batch);
        // Three threads, so rows are split unevenly across workers.
        const std::vector<float> got = p.run(out, 3);
        const std::vector<double> want = p.reference(c);
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
        EXPECT_LT(worst, 1e-6) << "largest difference";
        if (c.mask == Mask::f16_shared) { // the row that sees no key
            // Query row 5 of batch item 0 begins at element 5 * heads * dv of the flat output.
            for (int64_t d = 0; d < c.dv; ++d) EXPECT_EQ(got[size_t(5 * c.heads * c.dv + d)], 0.0f);
        }
    }
}

TEST(AttentionCpu, EveryRowHasTheSameBitsOnAnyThreadCountAndBesideAnyOtherRows) {
    if (!blocked_kernel_runs_here()) GTEST_SKIP() << "no AVX-512F";
    const Case c = k_cases[1];
    Problem p(c, 11);
    ggml_tensor* out = flash_attention(p.ctx, p.q, p.k, p.v, p.mask, p.scale);
    // The single-thread run is the baseline; memcmp demands identical bits, not just close values.
    const std::vector<float> one = p.run(out, 1);
    for (int threads : {2, 3, 7}) {
        const std::vector<float> got = p.run(out, threads);
        EXPECT_EQ(0, std::memcmp(got.data(), one.data(), one.size() * sizeof(float))) << threads << " threads";
    }
    // The second batch item's last 45 query rows alone: a different split into blocks.
    const int64_t first = c.n_q - 45;
    auto tail = [&](ggml_tensor* t) {
        // Offset `nb[3]` selects batch item 1 and `first * nb[1]` skips 32 query rows of the
        // permuted view. The same view takes the matching mask rows.
        return ggml_view_4d(p.ctx, t, t->ne[0], 45, t->ne[2], 1, t->nb[1], t->nb[2], t->nb[3],
                            t->nb[3] + size_t(first) * t->nb[1]);
    };
    auto batch1 = [&](ggml_tensor* t) {
        // All of batch item 1's keys or values, as a one-item batch.
        return ggml_view_4d(p.ctx, t, t->ne[0], t->ne[1], t->ne[2], 1, t->nb[1], t->nb[2], t->nb[3], t->nb[3]);
    };
    ggml_tensor* part = flash_attention(p.ctx, tail(p.q), batch1(p.k), batch1(p.v), tail(p.mask), p.scale);
    ASSERT_EQ(part->op, GGML_OP_CUSTOM);
    const std::vector<float> got = p.run(part, 2);
    const size_t row = size_t(c.heads * c.dv);
    // Batch 1, row 32 sits at (77 + 32) * heads * dv = 109 rows into the full output.
    EXPECT_EQ(0, std::memcmp(got.data(), &one[size_t(c.n_q + first) * row], got.size() * sizeof(float)));
}

// A batch item padded with hidden keys gives the bits of the item run alone: hidden keys add
// exactly nothing, so batched runs equal single ones.
TEST(AttentionCpu, HiddenKeysChangeNoBitOfTheResult) {
    if (!blocked_kernel_runs_here()) GTEST_SKIP() << "no AVX-512F";
    // The key-padding case: items 1 and 2 keep 193 and 156 keys; item 0 keeps all 230, so the loop
    // starts at 1.
    const Case c = k_cases[5];
    Problem p(c, 13);
    const std::vector<float> padded = p.run(flash_attention(p.ctx, p.q, p.k, p.v, p.mask, p.scale), 3);
    const size_t row = size_t(c.heads * c.dv);
    for (int64_t b = 1; b < c.batch; ++b) {
        const int64_t n = valid_keys(c, b);
        auto item = [&](ggml_tensor* t, int64_t rows) {
            // The first `rows` positions of item `b` along the row dimension, with no mask, is the
            // item as if it had been run alone.
            return ggml_view_4d(p.ctx, t, t->ne[0], rows, t->ne[2], 1, t->nb[1], t->nb[2], t->nb[3], size_t(b) * t->nb[3]);
        };
        ggml_tensor* alone = flash_attention(p.ctx, item(p.q, c.n_q), item(p.k, n), item(p.v, n), nullptr, p.scale);
        ASSERT_EQ(alone->op, GGML_OP_CUSTOM);
        const std::vector<float> got = p.run(alone, 2);
        // The whole item's output must match its rows in the padded batch exactly.
        EXPECT_EQ(0, std::memcmp(got.data(), &padded[size_t(b * c.n_q) * row], got.size() * sizeof(float))) << b;
    }
}

// Short sequences, and processors without AVX-512F, get ggml's flash attention, which computes
// the same thing (its F16 value sums are the looser tolerance).
TEST(AttentionCpu, FallsBackToGgmlForShortSequencesAndWithoutAvx512) {
    // 31 query rows is fewer than one 32-row block, and 127 keys is the other short shape; both
    // must take ggml's op whatever the processor.
    const Case shorter{"short", 64, 64, 31, 300, 2, 2, 1, GGML_TYPE_F32, GGML_TYPE_F32, Mask::none};
    const Case fewer_keys{"few_keys", 64, 64, 300, 127, 2, 2, 1, GGML_TYPE_F32, GGML_TYPE_F32, Mask::none};
    for (const Case& c : {shorter, fewer_keys}) {
        Problem p(c, 3);
        EXPECT_EQ(flash_attention(p.ctx, p.q, p.k, p.v, p.mask, p.scale)->op, GGML_OP_FLASH_ATTN_EXT) << c.name;
    }
    const bool ours = blocked_kernel_runs_here();
    const Case c = k_cases[1];
    Problem p(c, 5);
    ggml_tensor* blocked = flash_attention(p.ctx, p.q, p.k, p.v, p.mask, p.scale);
    // Forces the fallback for the next build only; the limit is set back to `avx512` at once so
    // later tests see the default again.
    limit_attention_isa(AttentionIsa::ggml);
    ggml_tensor* fallback = flash_attention(p.ctx, p.q, p.k, p.v, p.mask, p.scale);
    limit_attention_isa(AttentionIsa::avx512);
    EXPECT_EQ(fallback->op, GGML_OP_FLASH_ATTN_EXT);
    EXPECT_EQ(blocked->op, ours ? GGML_OP_CUSTOM : GGML_OP_FLASH_ATTN_EXT);
    const std::vector<float> a = p.run(blocked, 2), b = p.run(fallback, 2);
    // The blocked and fallback nodes are built from the same inputs and must agree within 2e-3.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 2e-3f) << "element " << i;
}

} // namespace
