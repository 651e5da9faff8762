/*
 * Builds three matrix products whose weights sit in one CPU buffer and computes them twice: on the
 * CPU back-end alone, then through a scheduler given BLAS ahead of the CPU. The second pass checks
 * that the scheduler assigns the 40- and 520-row products to BLAS and the 8-row one to the CPU.
 * Both passes must then agree within 2e-2 per value. The test skips when ggml has no BLAS
 * registry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "backend/backend_teardown.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe {
namespace {

// Weights in a CPU buffer, three products: the scheduler gives the BLAS back-end the long ones
// (F32 and F16 weights) and leaves the short one to the CPU back-end; the results match the CPU
// back-end's own.
TEST(BlasBackend, TakesLongProductsAndMatchesTheCpu) {
    ggml_backend_reg_t blas_reg = ggml_backend_reg_by_name("BLAS");
    if (!blas_reg) GTEST_SKIP() << "ggml was built without its BLAS back-end";
    ggml_backend_t blas = ggml_backend_dev_init(ggml_backend_reg_dev_get(blas_reg, 0), nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(blas, nullptr);
    ASSERT_NE(cpu, nullptr);

    // k is the shared inner dimension and n the output width of every product. Each product's rows
    // give its input row count, so p.y is n by rows.
    const int64_t k = 64, n = 48;
    struct Product {
        ggml_type weights;
        int64_t rows;
        bool on_blas;
        ggml_tensor* w = nullptr;
        ggml_tensor* x = nullptr;
        ggml_tensor* y = nullptr;
    };
    std::vector<Product> products = {
        {GGML_TYPE_F32, 40, true}, {GGML_TYPE_F16, 520, true}, {GGML_TYPE_F32, 8, false}};

    // The context is metadata only (no_alloc). Weight storage comes from the CPU buffer allocated
    // below, and 16 tensor overheads cover the three weights.
    ggml_init_params wp{16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* wctx = ggml_init(wp);
    for (Product& p : products) p.w = ggml_new_tensor_2d(wctx, p.weights, k, n);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
    ASSERT_NE(wbuf, nullptr);
    ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The weights are drawn once from seed 3 and shared by both passes. Only the inputs are
    // redrawn, from seed 7, in each pass.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (Product& p : products) {
        std::vector<float> v(size_t(k * n));
        for (float& f : v) f = u(rng);
        // F16 weights are converted from the same uniform floats, so F32 and F16 products draw
        // from one source.
        if (p.weights == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
            ggml_backend_tensor_set(p.w, h.data(), 0, ggml_nbytes(p.w));
        } else {
            ggml_backend_tensor_set(p.w, v.data(), 0, ggml_nbytes(p.w));
        }
    }

    // results[0] holds the CPU-only outputs and results[1] the outputs of the BLAS pass, in
    // product order.
    std::vector<std::vector<float>> results[2];
    for (int with_blas = 0; with_blas < 2; ++with_blas) {
        rng.seed(7); // the same inputs on both passes
        ggml_init_params gp{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context* gctx = ggml_init(gp);
        ggml_cgraph* graph = ggml_new_graph(gctx);
        for (Product& p : products) {
            p.x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, k, p.rows);
            ggml_set_input(p.x);
            p.y = ggml_mul_mat(gctx, p.w, p.x);
            ggml_set_output(p.y);
            ggml_build_forward_expand(graph, p.y);
        }
        // The scheduler prefers earlier back-ends, and ggml's scheduler requires the CPU back-end
        // to come last.
        std::vector<ggml_backend_t> list = with_blas ? std::vector<ggml_backend_t>{blas, cpu} : std::vector<ggml_backend_t>{cpu};
        // The arguments are: default buffer types, a graph size of 256, no parallel copies, and op
        // offload enabled.
        ggml_backend_sched_t sched = ggml_backend_sched_new(list.data(), nullptr, int(list.size()), 256, false, true);
        ggml_backend_sched_reset(sched);
        // Inputs are set only after allocation, because the x tensors get their buffers from the
        // scheduler here.
        ASSERT_TRUE(alloc_sched_graph(sched, graph, "test", 1, -1));
        for (const Product& p : products) {
            std::vector<float> v(size_t(k * p.rows));
            for (float& f : v) f = u(rng);
            ggml_backend_tensor_set(p.x, v.data(), 0, ggml_nbytes(p.x));
            if (with_blas) {
                EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, p.y), p.on_blas ? blas : cpu)
                    << ggml_type_name(p.weights) << " " << p.rows;
            }
        }
        // y must be read after compute, and before the scheduler and graph context are freed.
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
        for (const Product& p : products) {
            std::vector<float> out(size_t(ggml_nelements(p.y)));
            ggml_backend_tensor_get(p.y, out.data(), 0, ggml_nbytes(p.y));
            results[with_blas].push_back(out);
        }
        safe_sched_free(sched);
        ggml_free(gctx);
    }
    // The CPU back-end rounds the inputs of F16 products to F16; the BLAS back-end does not.
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i)
        for (size_t j = 0; j < results[0][i].size(); ++j)
            ASSERT_NEAR(results[0][i][j], results[1][i][j], 2e-2f) << "product " << i << " value " << j;

    // The weights buffer is freed before the context that describes its tensors and before the
    // back-ends.
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    ggml_backend_free(cpu);
    ggml_backend_free(blas);
}

} // namespace
} // namespace transcribe
