// ggml's CPU flash attention for one query row over a long K/V view (512 rows or more: the path
// that splits the view into chunks and merges their partial sums) gives the same bits on every
// thread count. The library picks thread counts by load, so a decoding step must not change with
// them. Computed through ggml's own thread pools, as a session computes, on 2 to 8 threads against
// 1 thread; the live rows (a -inf mask beyond them) end inside a chunk, so some chunks are partly
// masked and some wholly. Against a double-precision reference too, so that a thread-independent
// but wrong merge cannot pass. And a query row computed beside others (the steps of a batch) gives
// the bits of the same row computed alone over the same view, so that a batch's steps, like a single
// row's, do not follow the thread count. It does not show that a batch decodes as its sequences one
// by one: a sequence alone has a view of its own length, where the batch's longest member may have
// lengthened the batch's, and another length cuts other chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Case {
    ggml_type kv_type;
    int n_kv;      // rows of the K/V view
    int n_live;    // rows the mask leaves; the rest are -inf
    int head_dim;
    int n_head;    // query heads
    int n_head_kv; // K/V heads (fewer: grouped heads)
};

std::string name_of(const Case& c) {
    return std::string(ggml_type_name(c.kv_type)) + " " + std::to_string(c.n_kv) + " rows, " +
           std::to_string(c.n_live) + " live, head " + std::to_string(c.head_dim) + ", " +
           std::to_string(c.n_head) + "/" + std::to_string(c.n_head_kv) + " heads";
}

struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* out = nullptr;
    std::vector<float> q, k, v; // the inputs as ggml holds them (K and V rounded to F16 where stored so)
    ~Graph() { ggml_free(ctx); }
};

void fill(ggml_tensor* t, std::vector<float>& values, std::mt19937& rng, float spread) {
    std::uniform_real_distribution<float> dist(-spread, spread);
    values.resize(ggml_nelements(t));
    for (float& x : values) x = dist(rng);
    if (t->type == GGML_TYPE_F16) {
        auto* h = static_cast<ggml_fp16_t*>(t->data);
        for (size_t i = 0; i < values.size(); ++i) {
            h[i] = ggml_fp32_to_fp16(values[i]);
            values[i] = ggml_fp16_to_fp32(h[i]);
        }
    } else {
        std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    }
}

// A context for K and V, and `rows` query rows with their mask rows and outputs.
ggml_context* context_for(const Case& c, int rows) {
    const size_t bytes = size_t(c.n_kv) * c.head_dim * c.n_head_kv * 2 * sizeof(float) +
                         size_t(c.n_kv) * rows * sizeof(ggml_fp16_t) +
                         size_t(c.head_dim) * c.n_head * rows * 2 * sizeof(float) + ggml_graph_overhead() +
                         16 * ggml_tensor_overhead() + (1 << 16);
    return ggml_init({bytes, nullptr, false});
}

// The attention the tests compute, in F32 precision, as g's graph.
void attend(Graph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale) {
    g.out = ggml_flash_attn_ext(g.ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(g.out, GGML_PREC_F32);
    g.graph = ggml_new_graph(g.ctx);
    ggml_build_forward_expand(g.graph, g.out);
}

void build(Graph& g, const Case& c, float scale) {
    g.ctx = context_for(c, 1);
    ASSERT_NE(g.ctx, nullptr);
    ggml_tensor* q = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, c.head_dim, 1, c.n_head, 1);
    ggml_tensor* k = ggml_new_tensor_4d(g.ctx, c.kv_type, c.head_dim, c.n_kv, c.n_head_kv, 1);
    ggml_tensor* v = ggml_new_tensor_4d(g.ctx, c.kv_type, c.head_dim, c.n_kv, c.n_head_kv, 1);
    ggml_tensor* mask = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F16, c.n_kv, 1, 1, 1);
    std::mt19937 rng(uint32_t(c.n_kv * 131 + c.n_live * 7 + c.head_dim + c.n_head * 3 + c.kv_type));
    fill(q, g.q, rng, 1.0f);
    fill(k, g.k, rng, 1.0f);
    fill(v, g.v, rng, 1.0f);
    auto* m = static_cast<ggml_fp16_t*>(mask->data);
    for (int i = 0; i < c.n_kv; ++i) m[i] = ggml_fp32_to_fp16(i < c.n_live ? 0.0f : -INFINITY);
    attend(g, q, k, v, mask, scale);
}

// The output on a pool of n threads; empty when the pool could not start them all.
std::vector<float> compute(const Graph& g, int n) {
    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    params.poll = 0; // workers sleep between graphs: a machine with fewer CPUs than threads stays usable
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    if (pool == nullptr) return {};
    std::vector<float> out;
    if (ggml_threadpool_get_n_threads(pool) == n) {
        ggml_cplan plan = ggml_graph_plan(g.graph, n, pool);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        if (ggml_graph_compute(g.graph, &plan) == GGML_STATUS_SUCCESS) {
            out.resize(ggml_nelements(g.out));
            std::memcpy(out.data(), g.out->data, out.size() * sizeof(float));
        }
    }
    ggml_threadpool_free(pool);
    return out;
}

// softmax(q k^T * scale) v over the live rows, in double; out is [head_dim, n_head]
std::vector<double> reference(const Graph& g, const Case& c, float scale) {
    std::vector<double> out(size_t(c.head_dim) * c.n_head);
    const int group = c.n_head / c.n_head_kv;
    for (int h = 0; h < c.n_head; ++h) {
        const size_t kv_head = size_t(h / group) * c.n_kv * c.head_dim;
        std::vector<double> s(c.n_live);
        double top = -std::numeric_limits<double>::infinity();
        for (int r = 0; r < c.n_live; ++r) {
            double dot = 0;
            for (int d = 0; d < c.head_dim; ++d) dot += double(g.q[size_t(h) * c.head_dim + d]) * g.k[kv_head + size_t(r) * c.head_dim + d];
            s[r] = dot * scale;
            top = std::max(top, s[r]);
        }
        double sum = 0;
        for (double& x : s) sum += (x = std::exp(x - top));
        for (int r = 0; r < c.n_live; ++r)
            for (int d = 0; d < c.head_dim; ++d) out[size_t(h) * c.head_dim + d] += s[r] / sum * g.v[kv_head + size_t(r) * c.head_dim + d];
    }
    return out;
}

TEST(GgmlFlashAttentionThreads, OneQueryRowGivesOneThreadsBitsOnEveryThreadCount) {
    const Case cases[] = {
        {GGML_TYPE_F16, 512, 300, 64, 4, 4},
        {GGML_TYPE_F32, 512, 511, 128, 2, 1},
        {GGML_TYPE_F16, 1024, 300, 64, 8, 2},
        {GGML_TYPE_F16, 1500, 1499, 128, 6, 3},
        {GGML_TYPE_F32, 2048, 1000, 64, 4, 4},
        {GGML_TYPE_F16, 4096, 2500, 128, 4, 1},
        {GGML_TYPE_F32, 4096, 4059, 64, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c));
        const float scale = 4.0f / std::sqrt(float(c.head_dim)); // sharper than 1/sqrt(d): the rows' maxima matter
        Graph g;
        build(g, c, scale);
        ASSERT_NE(g.graph, nullptr);

        const std::vector<float> one = compute(g, 1);
        ASSERT_FALSE(one.empty());
        const std::vector<double> want = reference(g, c, scale);
        // F16 V is summed into F16 halves inside a chunk
        const double tolerance = c.kv_type == GGML_TYPE_F16 ? 1e-2 : 1e-4;
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(one[i], want[i], tolerance) << "output " << i;

        for (int n = 2; n <= 8; ++n) {
            const std::vector<float> got = compute(g, n);
            ASSERT_EQ(got.size(), one.size()) << n << " threads did not compute";
            size_t differing = 0;
            for (size_t i = 0; i < got.size(); ++i) differing += std::memcmp(&got[i], &one[i], sizeof(float)) != 0;
            EXPECT_EQ(differing, 0u) << "of " << got.size() << " outputs on " << n << " threads differ from 1 thread's";
        }
    }
}

// Query rows [head_dim, rows, n_head] over one K/V view, each with a mask row of its own (row r
// sees live[r] rows); one row's graph (`only_row`) takes that row's query and mask.
void build_rows(Graph& g, const Case& c, const std::vector<int>& live, int only_row, float scale) {
    const int rows = only_row < 0 ? int(live.size()) : 1;
    g.ctx = context_for(c, rows + int(live.size())); // the whole query too, below
    ASSERT_NE(g.ctx, nullptr);
    ggml_tensor* q = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, c.head_dim, rows, c.n_head, 1);
    ggml_tensor* k = ggml_new_tensor_4d(g.ctx, c.kv_type, c.head_dim, c.n_kv, c.n_head_kv, 1);
    ggml_tensor* v = ggml_new_tensor_4d(g.ctx, c.kv_type, c.head_dim, c.n_kv, c.n_head_kv, 1);
    ggml_tensor* mask = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F16, c.n_kv, rows, 1, 1);
    // The same values for every graph of a case: the whole query, then K and V.
    std::mt19937 rng(uint32_t(c.n_kv * 17 + c.head_dim));
    ggml_tensor* all_q = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F32, c.head_dim, int64_t(live.size()), c.n_head, 1);
    std::vector<float> values;
    fill(all_q, values, rng, 1.0f);
    fill(k, values, rng, 1.0f);
    fill(v, values, rng, 1.0f);
    for (int h = 0; h < c.n_head; ++h)
        for (int r = 0; r < rows; ++r) {
            const int from = only_row < 0 ? r : only_row;
            std::memcpy(static_cast<char*>(q->data) + size_t(r) * q->nb[1] + size_t(h) * q->nb[2],
                        static_cast<const char*>(all_q->data) + size_t(from) * all_q->nb[1] + size_t(h) * all_q->nb[2],
                        size_t(c.head_dim) * sizeof(float));
            auto* m = reinterpret_cast<ggml_fp16_t*>(static_cast<char*>(mask->data) + size_t(r) * mask->nb[1]);
            for (int i = 0; i < c.n_kv; ++i) m[i] = ggml_fp32_to_fp16(i < live[size_t(from)] ? 0.0f : -INFINITY);
        }
    attend(g, q, k, v, mask, scale);
}

TEST(GgmlFlashAttentionThreads, ARowBesideOthersGivesTheBitsOfTheRowAlone) {
    const Case cases[] = {
        {GGML_TYPE_F16, 1024, 0, 64, 4, 2},
        {GGML_TYPE_F32, 600, 0, 128, 2, 2},
    };
    const std::vector<int> live = {300, 1, 577};
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c));
        const float scale = 4.0f / std::sqrt(float(c.head_dim));
        Graph together;
        build_rows(together, c, live, -1, scale);
        ASSERT_NE(together.graph, nullptr);
        for (const int n : {1, 4}) {
            const std::vector<float> all = compute(together, n);
            ASSERT_FALSE(all.empty());
            for (int r = 0; r < int(live.size()); ++r) {
                Graph alone;
                build_rows(alone, c, live, r, scale);
                const std::vector<float> one = compute(alone, n);
                ASSERT_EQ(one.size(), size_t(c.head_dim) * c.n_head);
                // the output is [head_dim, n_head, rows]
                const float* row = all.data() + size_t(r) * c.head_dim * c.n_head;
                size_t differing = 0;
                for (size_t i = 0; i < one.size(); ++i) differing += std::memcmp(&row[i], &one[i], sizeof(float)) != 0;
                EXPECT_EQ(differing, 0u) << "row " << r << " on " << n << " threads: of " << one.size()
                                         << " outputs, these differ from the row computed alone";
            }
        }
    }
}

} // namespace
