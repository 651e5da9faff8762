// The encoder-decoder Transformer decoder against a PyTorch decoder with self and cross
// attention over cached K/V (one reference process for every case), compared at the prompt and
// at every step; the reusable step graph and the batched graphs against the per-token graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "blocks/encdec_decoder.h"
#include "ggml-alloc.h"
#include "graph_harness.h"
#include "log_lines.h"
#include "random_weights.h"
#include "reference.h"

namespace transcribe::encdec {
namespace {

using blocks_test::Harness;
using testkit::max_abs_diff;

// Four heads over 16 hidden units give 4 units per head. kCtx = 16 self-attention cache rows
// comfortably hold the 10 positions decoded.
constexpr int kHidden = 16, kHeads = 4, kLayers = 2, kVocab = 24, kPositions = 32, kInner = 32, kCtx = 16;
constexpr int kPrompt = 5;
constexpr int kFrames[2] = {6, 4}; // the second stream's encoder output is shorter
// Both streams share the 5-token prompt 3, 7, 1, 12, 5 and differ afterwards. Every id is below
// kVocab = 24, and each list has kSteps = 10 entries.
const std::vector<int32_t> kTokens[2] = {{3, 7, 1, 12, 5, 9, 2, 17, 4, 20}, {3, 7, 1, 12, 5, 11, 0, 6, 23, 8}};
constexpr int kSteps = 10;

struct Variant {
    const char* name;
    ggml_type weights;
    ggml_type kv;
    bool flash;
    bool relu;
    bool log_softmax;
    // The base tolerance. Logit comparisons against the reference allow four times this, and
    // choice checks require a lead of four times it.
    float tol;
};

// Comma-separated with no spaces, the form passed as a tokens argument to the reference.
std::string join(const std::vector<int32_t>& v) {
    std::string s;
    for (int32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

// max_element returns the first maximum, so ties resolve to the lowest id.
int32_t argmax_of(const float* v, int n) { return int32_t(std::max_element(v, v + n) - v); }

// Builds a graph with `build` in a fresh context, allocates it on the CPU, lets `fill` set the
// inputs, computes and lets `read` look at the results.
template <class Build, class Fill, class Read> void compute(Harness& h, Build build, Fill fill, Read read) {
    h.upload();
    // The third field, no_alloc = true, makes the context hold tensor metadata only. The gallocr
    // allocation below gives the tensors memory, so fill must come after it.
    ggml_context* ctx = ggml_init(ggml_init_params{32 * 1024 * 1024, nullptr, true});
    const auto b = build(ctx);
    // Each ASSERT inside this void helper returns only from compute. A failure skips fill, read
    // and the frees, and the test continues.
    ASSERT_NE(b.graph, nullptr);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(h.backend()));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, b.graph));
    fill(b);
    ASSERT_EQ(ggml_backend_graph_compute(h.backend(), b.graph), GGML_STATUS_SUCCESS);
    read(b);
    ggml_gallocr_free(galloc);
    ggml_free(ctx);
}

void set_i32(ggml_tensor* t, const std::vector<int32_t>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

// The offset assumes each part is laid out layer, then stream, then n_ctx rows of kHidden. For
// F32, layer 1 and stream 1 with n_batch 2 and n_ctx 16 start at (2 + 1) * 16 * 64 = 3072 bytes.
std::vector<float> cache_rows(const KvCache& c, ggml_tensor* part, int stream, int n_rows) {
    // The rows 0..n_rows-1 of one stream, layer by layer, as floats.
    std::vector<float> out;
    const size_t es = ggml_element_size(part), row = size_t(kHidden) * es;
    for (int l = 0; l < kLayers; ++l) {
        const size_t off = (size_t(l) * size_t(c.n_batch) + size_t(stream)) * size_t(c.n_ctx) * row;
        std::vector<uint8_t> raw(row * size_t(n_rows));
        ggml_backend_tensor_get(part, raw.data(), off, raw.size());
        for (size_t i = 0; i < size_t(n_rows) * kHidden; ++i)
            out.push_back(part->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(reinterpret_cast<ggml_fp16_t*>(raw.data())[i])
                                                      : reinterpret_cast<float*>(raw.data())[i]);
    }
    return out;
}

// Holds one variant's random decoder, its harness and the two encoder outputs. Seeds count up from
// 100 in a fixed order, so any Rig gets the same weights for a given weight type.
struct Rig {
    explicit Rig(const Variant& v) : variant(v) {
        shape.hidden = kHidden;
        shape.n_heads = kHeads;
        shape.relu = v.relu;
        shape.log_softmax = v.log_softmax;
        shape.family = "test";
        uint64_t seed = 100;
        auto norm_pair = [&](const std::string& n, ggml_tensor*& w, ggml_tensor*& b) {
            // Norm scales are drawn from 0.5..1.5 so none are near zero, and biases stay small at
            // 0.1.
            w = h.tensor(n + "_w", {kHidden}, testkit::random_uniform(kHidden, seed++, 0.5f, 1.5f));
            b = h.random(n + "_b", {kHidden}, seed++, 0.1f);
        };
        auto lin = [&](const std::string& n, int in, int out, ggml_tensor*& w, ggml_tensor*& b) {
            w = h.random(n + "_w", {in, out}, seed++, 0.35f, v.weights);
            b = h.random(n + "_b", {out}, seed++, 0.1f);
        };
        weights.token_embd = h.random("token_embd", {kHidden, kVocab}, seed++, 1.0f, v.weights);
        weights.pos_enc = h.random("pos_enc", {kHidden, kPositions}, seed++, 0.5f);
        norm_pair("embed_norm", weights.embed_norm_w, weights.embed_norm_b);
        weights.layers.resize(kLayers);
        for (int l = 0; l < kLayers; ++l) {
            DecoderLayer& L = weights.layers[size_t(l)];
            const std::string p = "l" + std::to_string(l) + ".";
            norm_pair(p + "norm_self", L.norm_self_w, L.norm_self_b);
            lin(p + "self_q", kHidden, kHidden, L.self_q_w, L.self_q_b);
            lin(p + "self_k", kHidden, kHidden, L.self_k_w, L.self_k_b);
            lin(p + "self_v", kHidden, kHidden, L.self_v_w, L.self_v_b);
            lin(p + "self_out", kHidden, kHidden, L.self_out_w, L.self_out_b);
            norm_pair(p + "norm_cross", L.norm_cross_w, L.norm_cross_b);
            lin(p + "cross_q", kHidden, kHidden, L.cross_q_w, L.cross_q_b);
            lin(p + "cross_k", kHidden, kHidden, L.cross_k_w, L.cross_k_b);
            lin(p + "cross_v", kHidden, kHidden, L.cross_v_w, L.cross_v_b);
            lin(p + "cross_out", kHidden, kHidden, L.cross_out_w, L.cross_out_b);
            norm_pair(p + "norm_ff", L.norm_ff_w, L.norm_ff_b);
            lin(p + "ff_in", kHidden, kInner, L.ff_in_w, L.ff_in_b);
            lin(p + "ff_out", kInner, kHidden, L.ff_out_w, L.ff_out_b);
        }
        norm_pair("final_norm", weights.final_norm_w, weights.final_norm_b);
        // The output head reuses the token embedding tensor, and only its bias is separate.
        weights.head_w = weights.token_embd;
        weights.head_b = h.random("head_b", {kVocab}, seed++, 0.1f);
        for (int s = 0; s < 2; ++s) {
            // Seeds 500 and 501 give stream 0 six frames and stream 1 four. The harness also holds
            // them under enc0 and enc1.
            enc[s] = testkit::random_normal(size_t(kHidden) * kFrames[s], 500 + uint64_t(s), 1.0f);
            h.put("enc" + std::to_string(s), {kHidden, kFrames[s]}, enc[s]);
        }
    }

    std::vector<std::string> reference_args() const {
        std::vector<std::string> a = {"hidden=" + std::to_string(kHidden), "heads=" + std::to_string(kHeads),
                                      "layers=" + std::to_string(kLayers), std::string("relu=") + (variant.relu ? "1" : "0"),
                                      std::string("log_softmax=") + (variant.log_softmax ? "1" : "0"),
                                      "streams=2", "n_prompt=" + std::to_string(kPrompt)};
        for (int s = 0; s < 2; ++s) {
            a.push_back("T" + std::to_string(s) + "=" + std::to_string(kFrames[s]));
            a.push_back("tokens" + std::to_string(s) + "=" + join(kTokens[s]));
        }
        return a;
    }

    void cross(KvCache& cache, int s) {
        // Cross rows are sized to the stream's own frame count. The ASSERT returns from cross
        // alone if initialisation fails.
        ASSERT_TRUE(kv_cache_init(cache, h.backend(), kCtx, kFrames[s], kHidden, kLayers, variant.kv, "test"));
        compute(
            h, [&](ggml_context* ctx) { return build_cross_kv_graph(ctx, weights, shape, cache, kFrames[s]); },
            [&](const DecoderBuild& b) { ggml_backend_tensor_set(b.encoder_out, enc[s].data(), 0, ggml_nbytes(b.encoder_out)); },
            [](const DecoderBuild&) {});
        // Set only after the cross K/V graph has run, so the cache is marked ready only once its
        // cross rows are written.
        cache.cross_ready = true;
    }

    // Logits of every position of stream s through the per-token graphs: [V, kSteps].
    std::vector<float> decode_full(KvCache& cache, int s) {
        std::vector<float> logits;
        cross(cache, s);
        int n_past = 0;
        while (n_past < kSteps) {
            // The first call feeds all 5 prompt tokens and each later call feeds one, so 5 + 5
            // calls' worth of columns gives 10 logit columns of kVocab.
            const int n = n_past == 0 ? kPrompt : 1;
            const std::vector<int32_t> ids(kTokens[s].begin() + n_past, kTokens[s].begin() + n_past + n);
            std::vector<int32_t> pos(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) pos[size_t(i)] = n_past + i;
            compute(
                h,
                [&](ggml_context* ctx) {
                    return build_decoder_graph_kv(ctx, weights, shape, cache, n, n_past, kFrames[s], false, variant.flash);
                },
                [&](const DecoderBuild& b) {
                    set_i32(b.token_ids, ids);
                    set_i32(b.pos_ids, pos);
                    // Only the multi-token prompt call carries a causal mask. Single-token calls
                    // must build without one.
                    EXPECT_EQ(b.causal_mask != nullptr, n >= 2);
                    if (b.causal_mask) {
                        std::vector<float> m;
                        fill_causal_mask(m, n);
                        ggml_backend_tensor_set(b.causal_mask, m.data(), 0, m.size() * sizeof(float));
                    }
                },
                [&](const DecoderBuild& b) {
                    std::vector<float> l(size_t(ggml_nelements(b.logits)));
                    ggml_backend_tensor_get(b.logits, l.data(), 0, l.size() * sizeof(float));
                    logits.insert(logits.end(), l.begin(), l.end());
                });
            // n_past counts the rows already in the cache and becomes the next call's starting
            // position.
            n_past += n;
        }
        return logits;
    }

    // The argmax after every position through the prompt graph and then the reusable step graph.
    std::vector<int32_t> decode_steps(KvCache& cache, int s) {
        std::vector<int32_t> chosen;
        cross(cache, s);
        std::vector<int32_t> pos(kPrompt);
        for (int i = 0; i < kPrompt; ++i) pos[size_t(i)] = i;
        compute(
            h,
            [&](ggml_context* ctx) {
                // The argmax flag is true here, so the prompt graph yields one choice, for
                // position 4. With the 5 step choices that makes kSteps - kPrompt + 1 = 6.
                return build_decoder_graph_kv(ctx, weights, shape, cache, kPrompt, 0, kFrames[s], true, variant.flash);
            },
            [&](const DecoderBuild& b) {
                set_i32(b.token_ids, std::vector<int32_t>(kTokens[s].begin(), kTokens[s].begin() + kPrompt));
                set_i32(b.pos_ids, pos);
                std::vector<float> m;
                fill_causal_mask(m, kPrompt);
                ggml_backend_tensor_set(b.causal_mask, m.data(), 0, m.size() * sizeof(float));
            },
            [&](const DecoderBuild& b) {
                int32_t t = -1;
                ggml_backend_tensor_get(b.argmax, &t, 0, sizeof t);
                chosen.push_back(t);
            });
        // The mask covers all kCtx rows and starts fully closed. The loop below opens rows 0..4,
        // the ones the prompt filled.
        std::vector<ggml_fp16_t> mask(kCtx, ggml_fp32_to_fp16(-INFINITY));
        for (int p = 0; p < kSteps; ++p)
            if (p < kPrompt) mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
        for (int p = kPrompt; p < kSteps; ++p) {
            // Row p is opened before its step, so the token at p attends to rows 0..p, and the
            // write index below places its K/V in that same row.
            mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
            compute(
                h, [&](ggml_context* ctx) { return build_step_graph(ctx, weights, shape, cache, kCtx, kFrames[s], variant.flash); },
                [&](const StepBuild& b) {
                    set_i32(b.token_id, {kTokens[s][size_t(p)]});
                    set_i32(b.pos_id, {p});
                    const int64_t row = p;
                    // The write index is a single int64 row number.
                    ggml_backend_tensor_set(b.kv_idx, &row, 0, sizeof row);
                    ggml_backend_tensor_set(b.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                },
                [&](const StepBuild& b) {
                    int32_t t = -1;
                    ggml_backend_tensor_get(b.argmax, &t, 0, sizeof t);
                    chosen.push_back(t);
                });
        }
        return chosen;
    }

    // Both streams in one batched cache, fed one position per step as the batched loop does.
    std::vector<int32_t> decode_batched(KvCache& cache) {
        // Stream 1's four frames are padded to T = 6. The padded frames 4 and 5 stay zero and are
        // closed in cross_mask.
        const int T = kFrames[0], B = 2;
        EXPECT_TRUE(kv_cache_init_batched(cache, h.backend(), kCtx, T, kHidden, kLayers, B, variant.kv, "test"));
        std::vector<float> padded(size_t(kHidden) * T * B, 0.0f);
        for (int s = 0; s < B; ++s) std::copy(enc[s].begin(), enc[s].end(), padded.begin() + ptrdiff_t(s) * kHidden * T);
        compute(
            h, [&](ggml_context* ctx) { return build_cross_kv_graph_batched(ctx, weights, shape, cache, T, B); },
            [&](const DecoderBuild& b) { ggml_backend_tensor_set(b.encoder_out, padded.data(), 0, ggml_nbytes(b.encoder_out)); },
            [](const DecoderBuild&) {});
        std::vector<ggml_fp16_t> cross_mask(size_t(T) * B, ggml_fp32_to_fp16(-INFINITY));
        for (int s = 0; s < B; ++s)
            for (int t = 0; t < kFrames[s]; ++t) cross_mask[size_t(s) * T + size_t(t)] = ggml_fp32_to_fp16(0.0f);
        std::vector<ggml_fp16_t> self_mask(size_t(kCtx) * B, ggml_fp32_to_fp16(-INFINITY));
        std::vector<int32_t> chosen;
        // Each position is fed one token at a time, prompt included, so both streams advance
        // together through positions 0..9.
        for (int p = 0; p < kSteps; ++p) {
            for (int s = 0; s < B; ++s) self_mask[size_t(s) * kCtx + size_t(p)] = ggml_fp32_to_fp16(0.0f);
            compute(
                h,
                [&](ggml_context* ctx) {
                    return build_step_graph_batched(ctx, weights, shape, cache, kCtx, T, B, true);
                },
                [&](const BatchedStepBuild& b) {
                    set_i32(b.token_ids, {kTokens[0][size_t(p)], kTokens[1][size_t(p)]});
                    set_i32(b.pos_ids, {p, p});
                    const int64_t rows[2] = {p, p};
                    ggml_backend_tensor_set(b.kv_idx, rows, 0, sizeof rows);
                    ggml_backend_tensor_set(b.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
                    ggml_backend_tensor_set(b.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
                },
                [&](const BatchedStepBuild& b) {
                    int32_t t[2] = {-1, -1};
                    ggml_backend_tensor_get(b.argmax, t, 0, sizeof t);
                    // Choices are kept only from position 4, the last prompt position, on, as
                    // interleaved pairs. That gives 6 * 2 = 12 entries, with stream s at 2 * i +
                    // s.
                    if (p >= kPrompt - 1) chosen.insert(chosen.end(), {t[0], t[1]});
                });
        }
        return chosen;
    }

    Variant variant;
    Harness h;
    DecoderWeights weights;
    DecoderShape shape;
    std::vector<float> enc[2];
};

// Argmax choices must agree where the reference's best logit leads the second by more than
// the tolerance; closer calls may go either way.
void expect_choices(const std::vector<float>& ref, int column, int32_t got, float tol, const std::string& where) {
    const float* row = ref.data() + size_t(column) * kVocab;
    const int32_t best = argmax_of(row, kVocab);
    std::vector<float> sorted(row, row + kVocab);
    std::sort(sorted.rbegin(), sorted.rend());
    if (sorted[0] - sorted[1] > 4 * tol) EXPECT_EQ(got, best) << where;
}

TEST(EncDecDecoder, PromptAndEveryStepMatchTheReference) {
    const Variant variants[] = {
        {"f32_flash", GGML_TYPE_F32, GGML_TYPE_F32, true, false, true, 2e-3f},
        {"f32_plain_relu_raw", GGML_TYPE_F32, GGML_TYPE_F32, false, true, false, 2e-4f},
        {"f16_flash", GGML_TYPE_F16, GGML_TYPE_F16, true, false, true, 3e-2f},
    };
    std::vector<std::unique_ptr<Rig>> setups;
    std::vector<Harness::ReferenceCall> calls;
    // full[st] gathers stream st's logits, one entry per variant in variant order.
    std::vector<std::vector<float>> full[2];
    for (const Variant& v : variants) {
        setups.push_back(std::make_unique<Rig>(v));
        Rig& s = *setups.back();
        for (int st = 0; st < 2; ++st) {
            KvCache whole;
            full[st].push_back(s.decode_full(whole, st));
            KvCache stepped;
            const std::vector<int32_t> chosen = s.decode_steps(stepped, st);
            ASSERT_EQ(chosen.size(), size_t(kSteps - kPrompt + 1));
            // The step graph writes the rows the per-token graphs write, and chooses their argmax.
            EXPECT_LT(max_abs_diff(cache_rows(stepped, stepped.k_self, 0, kSteps), cache_rows(whole, whole.k_self, 0, kSteps)), v.tol)
                << v.name << " stream " << st;
            EXPECT_LT(max_abs_diff(cache_rows(stepped, stepped.v_self, 0, kSteps), cache_rows(whole, whole.v_self, 0, kSteps)), v.tol)
                << v.name << " stream " << st;
            for (size_t i = 0; i < chosen.size(); ++i)
                expect_choices(full[st].back(), kPrompt - 1 + int(i), chosen[i], v.tol,
                               std::string(v.name) + " step graph, stream " + std::to_string(st) + " position " +
                                   std::to_string(kPrompt - 1 + int(i)));
        }
        // Only flash variants run the batched loop, since the batched step graph refuses to build
        // without flash.
        if (v.flash) {
            KvCache batched;
            const std::vector<int32_t> chosen = s.decode_batched(batched);
            for (int st = 0; st < 2; ++st) {
                KvCache single;
                // A fresh per-token run gives a single-stream cache whose rows stream st of the
                // batched cache must match.
                s.decode_full(single, st);
                EXPECT_LT(max_abs_diff(cache_rows(batched, batched.k_self, st, kSteps), cache_rows(single, single.k_self, 0, kSteps)), v.tol)
                    << v.name << " batched stream " << st;
                for (int i = 0; i + kPrompt - 1 < kSteps; ++i)
                    expect_choices(full[st].back(), kPrompt - 1 + i, chosen[size_t(i) * 2 + size_t(st)], v.tol,
                                   std::string(v.name) + " batched, stream " + std::to_string(st));
            }
        }
        // &s.h stays valid because each Rig lives on the heap and setups is not shrunk before the
        // reference runs.
        calls.push_back({&s.h, s.reference_args()});
    }
    // Each variant's answer is stream-major: stream st, position p starts at (st * kSteps + p) *
    // kVocab.
    const std::vector<std::vector<float>> want = Harness::references("encdec_decoder_ref.py", calls);
    for (size_t i = 0; i < setups.size(); ++i) {
        const Variant& v = setups[i]->variant;
        ASSERT_EQ(want[i].size(), size_t(2) * kSteps * kVocab) << v.name;
        for (int st = 0; st < 2; ++st) {
            const std::vector<float>& got = full[st][i];
            // Rows start at the last prompt position, the first row whose logits predict a token
            // past the prompt.
            for (int p = kPrompt - 1; p < kSteps; ++p) {
                // The prompt's rows come from one graph, every later row from its own step.
                const std::vector<float> g(got.begin() + ptrdiff_t(p) * kVocab, got.begin() + ptrdiff_t(p + 1) * kVocab);
                const std::vector<float> r(want[i].begin() + ptrdiff_t(st * kSteps + p) * kVocab,
                                           want[i].begin() + ptrdiff_t(st * kSteps + p + 1) * kVocab);
                EXPECT_LT(max_abs_diff(g, r), v.tol * 4) << v.name << " stream " << st << " position " << p;
            }
            // The prompt's rows are checked as one block in addition to the per-row checks.
            const std::vector<float> prompt_got(got.begin(), got.begin() + kPrompt * kVocab);
            const std::vector<float> prompt_want(want[i].begin() + ptrdiff_t(st * kSteps) * kVocab,
                                                 want[i].begin() + ptrdiff_t(st * kSteps + kPrompt) * kVocab);
            EXPECT_LT(max_abs_diff(prompt_got, prompt_want), v.tol * 4) << v.name << " prompt, stream " << st;
        }
    }
}

TEST(EncDecDecoder, RefusesWhatItCannotBuild) {
    const Variant v{"f32", GGML_TYPE_F32, GGML_TYPE_F32, true, false, true, 0};
    Rig s(v);
    KvCache cache;
    testkit::clear_log();
    // Q8_0 is rejected for both cache forms, each with its own logged message.
    EXPECT_FALSE(kv_cache_init(cache, s.h.backend(), kCtx, 4, kHidden, kLayers, GGML_TYPE_Q8_0, "test"));
    EXPECT_TRUE(testkit::logged("test kv_cache: unsupported kv_type=8 (only F16/F32)"));
    EXPECT_FALSE(kv_cache_init_batched(cache, s.h.backend(), kCtx, 4, kHidden, kLayers, 4, GGML_TYPE_Q8_0, "test"));
    EXPECT_TRUE(testkit::logged("test kv_cache(batched): unsupported kv_type"));
    // A cache of 2^30 rows and 2^30 frames must fail and leave nothing allocated.
    EXPECT_FALSE(kv_cache_init(cache, s.h.backend(), 1 << 30, 1 << 30, kHidden, kLayers, GGML_TYPE_F32, "test"));
    EXPECT_FALSE(cache.allocated());

    ASSERT_TRUE(kv_cache_init_batched(cache, s.h.backend(), kCtx, 4, kHidden, kLayers, 1, GGML_TYPE_F32, "test"));
    EXPECT_EQ(cache.n_batch, 1);
    // With one stream, the self cache holds kCtx rows of kHidden per layer and the cross cache 4
    // frames per layer.
    EXPECT_EQ(ggml_nelements(cache.k_self), int64_t(kCtx) * kHidden * kLayers);
    EXPECT_EQ(ggml_nelements(cache.k_cross), int64_t(4) * kHidden * kLayers);

    ggml_context* ctx = ggml_init(ggml_init_params{16 * 1024 * 1024, nullptr, true});
    testkit::clear_log();
    // Asking for 17 rows of a 16-row cache makes the step graph return a null graph with a logged
    // message.
    EXPECT_EQ(build_step_graph(ctx, s.weights, s.shape, cache, kCtx + 1, 4, true).graph, nullptr);
    EXPECT_TRUE(testkit::logged("test step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
    // The cache is freed before it is set up again with two streams.
    cache.free();
    ASSERT_TRUE(kv_cache_init_batched(cache, s.h.backend(), kCtx, 4, kHidden, kLayers, 2, GGML_TYPE_F32, "test"));
    EXPECT_EQ(cache.n_batch, 2);
    EXPECT_EQ(build_step_graph_batched(ctx, s.weights, s.shape, cache, kCtx, 4, 2, false).graph, nullptr);
    EXPECT_TRUE(testkit::logged("test step(batched): requires flash path"));
    // With 3 new tokens after 10 cached ones, the causal mask covers 13 keys for each of 3 query
    // rows.
    const DecoderBuild three = build_decoder_graph_kv(ctx, s.weights, s.shape, cache, 3, 10, 4, true, true);
    ASSERT_NE(three.causal_mask, nullptr);
    EXPECT_EQ(three.causal_mask->ne[0], 13);
    EXPECT_EQ(three.causal_mask->ne[1], 3);
    ggml_free(ctx);
    cache.free();
    // After free, n_batch is back to 1 and the tensors are null.
    EXPECT_EQ(cache.n_batch, 1);
    EXPECT_EQ(cache.k_self, nullptr);
}

TEST(EncDecDecoder, ViewLengths) {
    // In every expected case, the step view length is at least the first argument and no larger
    // than the second.
    EXPECT_EQ(step_view_length(10, 448), 448);
    EXPECT_EQ(step_view_length(522, 8192), 1024);
    EXPECT_EQ(step_view_length(1500, 8192), 2048);
    EXPECT_EQ(initial_batched_view(1024), 64);
    EXPECT_EQ(initial_batched_view(48), 32);
    EXPECT_EQ(initial_batched_view(1), 1);
}

} // namespace
} // namespace transcribe::encdec
