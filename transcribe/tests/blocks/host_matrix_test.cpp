// The host products: every output is the chain of fused multiply-adds over k from zero (or from the
// value there), bit for bit, on every kernel set this processor runs, for any rows and any share of
// strips; a matrix product shared over a session's pool gives the bits of one thread; the
// recurrent layer steps as the textbook LSTM does, whatever share of units a call takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blocks/host_lstm.h"
#include "blocks/host_matrix.h"
#include "runtime/cpu_load.h"
#include "runtime/session_pool.h"
#include "runtime/threads.h"

namespace {

using namespace transcribe::blocks;

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// The promise itself: y = fma(x[k], w[o][k], y) for k = 0, 1, … from `start`.
float chain(const float* w_row, const float* x, int64_t k, float start) {
    float acc = start;
    for (int64_t i = 0; i < k; ++i) acc = std::fma(x[i], w_row[i], acc);
    return acc;
}

bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// The kernel sets this processor runs, widest first.
std::vector<HostKernels> kernel_sets() {
    std::vector<HostKernels> out;
    const HostKernels widest = seam::widest_host_kernels();
    if (widest == HostKernels::Avx512) out.push_back(HostKernels::Avx512);
    if (widest != HostKernels::Generic) out.push_back(HostKernels::Avx2);
    out.push_back(HostKernels::Generic);
    return out;
}

const char* name_of(HostKernels k) {
    return k == HostKernels::Avx512 ? "avx512" : k == HostKernels::Avx2 ? "avx2" : "generic";
}

struct Kernels {
    explicit Kernels(HostKernels k) { seam::force_host_kernels(k); }
    ~Kernels() { seam::force_host_kernels(seam::widest_host_kernels()); }
};

struct Shape {
    int64_t n, k, m;
};
// Outputs around the strip (16) and the panel (64), depths around the 128-step block, rows around
// the six-row tile.
constexpr Shape k_shapes[] = {{1, 1, 1},    {15, 7, 5},   {17, 128, 6},  {64, 129, 7},
                              {65, 320, 13}, {130, 33, 2}, {1025, 40, 3}, {200, 257, 12}};

TEST(HostMatrix, EveryKernelSetComputesTheChainOfMultiplyAdds) {
    for (const HostKernels set : kernel_sets()) {
        const Kernels forced(set);
        for (const Shape& s : k_shapes) {
            SCOPED_TRACE(std::string(name_of(set)) + " n=" + std::to_string(s.n) + " k=" + std::to_string(s.k) +
                         " m=" + std::to_string(s.m));
            const std::vector<float> w = random_values(size_t(s.n * s.k), 1);
            const std::vector<float> x = random_values(size_t(s.m * s.k), 2);
            const std::vector<float> start = random_values(size_t(s.n), 3);
            const HostMatrix packed = HostMatrix::pack(w.data(), size_t(s.k), s.n, s.k);
            ASSERT_EQ(packed.outputs(), s.n);

            std::vector<float> expected(size_t(s.m * s.n)), from_start(size_t(s.n));
            for (int64_t r = 0; r < s.m; ++r)
                for (int64_t o = 0; o < s.n; ++o)
                    expected[size_t(r * s.n + o)] = chain(&w[size_t(o * s.k)], &x[size_t(r * s.k)], s.k, 0.0f);
            for (int64_t o = 0; o < s.n; ++o) from_start[size_t(o)] = chain(&w[size_t(o * s.k)], x.data(), s.k, start[size_t(o)]);

            // A matrix product with a guard column on each row: nothing outside the outputs is written.
            const size_t ld = size_t(s.n + 1);
            std::vector<float> y(size_t(s.m) * ld, -7.0f);
            host_gemm(packed, x.data(), size_t(s.k), s.m, y.data(), ld, 0, packed.strips());
            for (int64_t r = 0; r < s.m; ++r) {
                EXPECT_TRUE(same_bits(&y[size_t(r) * ld], &expected[size_t(r * s.n)], size_t(s.n))) << "row " << r;
                EXPECT_EQ(y[size_t(r) * ld + size_t(s.n)], -7.0f) << "row " << r;
            }
            std::vector<float> v(size_t(s.n) + 1, -7.0f);
            host_gemv(packed, x.data(), v.data(), 0, packed.strips(), false);
            EXPECT_TRUE(same_bits(v.data(), expected.data(), size_t(s.n))) << "vector product";
            EXPECT_EQ(v[size_t(s.n)], -7.0f);
            std::copy(start.begin(), start.end(), v.begin());
            host_gemv(packed, x.data(), v.data(), 0, packed.strips(), true);
            EXPECT_TRUE(same_bits(v.data(), from_start.data(), size_t(s.n))) << "vector product from the values there";
        }
    }
}

// Any cut of the strips between callers (as members of a team take them) gives the bits of the
// whole product; so does a row order of the outputs given at packing.
TEST(HostMatrix, AnyShareOfStripsAndRowsGivesTheBitsOfTheWhole) {
    const int64_t n = 300, k = 96, m = 9;
    const std::vector<float> w = random_values(size_t(n * k), 4);
    const std::vector<float> x = random_values(size_t(m * k), 5);
    const HostMatrix packed = HostMatrix::pack(w.data(), size_t(k), n, k);
    std::vector<float> whole(size_t(m * n));
    host_gemm(packed, x.data(), size_t(k), m, whole.data(), size_t(n), 0, packed.strips());
    std::mt19937 rng(6);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<float> pieces(size_t(m * n), 0.0f), rows(size_t(m * n), 0.0f), vectors(size_t(m * n), 0.0f);
        int64_t s = 0;
        while (s < packed.strips()) {
            const int64_t e = std::min<int64_t>(packed.strips(), s + 1 + int64_t(rng() % 7));
            host_gemm(packed, x.data(), size_t(k), m, pieces.data(), size_t(n), s, e);
            for (int64_t r = 0; r < m; ++r) host_gemv(packed, &x[size_t(r * k)], &vectors[size_t(r * n)], s, e, false);
            s = e;
        }
        // Rows one, two or more at a time.
        for (int64_t r = 0; r < m;) {
            const int64_t take = std::min<int64_t>(m - r, 1 + int64_t(rng() % 4));
            host_gemm(packed, &x[size_t(r * k)], size_t(k), take, &rows[size_t(r * n)], size_t(n), 0, packed.strips());
            r += take;
        }
        EXPECT_TRUE(same_bits(pieces.data(), whole.data(), whole.size())) << "trial " << trial;
        EXPECT_TRUE(same_bits(vectors.data(), whole.data(), whole.size())) << "trial " << trial;
        EXPECT_TRUE(same_bits(rows.data(), whole.data(), whole.size())) << "trial " << trial;
    }
    // Output o of a reordered packing is row order[o]; a negative entry is an output of zeros.
    const std::vector<int64_t> order = {5, -1, 0, 299, 5};
    const HostMatrix picked = HostMatrix::pack(w.data(), size_t(k), n, k, &order);
    std::vector<float> y(order.size());
    host_gemv(picked, x.data(), y.data(), 0, picked.strips(), false);
    for (size_t o = 0; o < order.size(); ++o)
        EXPECT_EQ(y[o], order[o] < 0 ? 0.0f : whole[size_t(order[o])]) << "output " << o;
}

// A product large enough to share, on a session pool of four: the bits of the product on one.
TEST(HostMatrix, ASharedProductGivesTheBitsOfOneThread) {
    transcribe::seam::set_busy_cpus(0);
    const int64_t n = 1025, k = 256, m = 150;
    const std::vector<float> w = random_values(size_t(n * k), 7);
    const std::vector<float> x = random_values(size_t(m * k), 8);
    const HostMatrix packed = HostMatrix::pack(w.data(), size_t(k), n, k);
    std::vector<float> alone(size_t(m * n)), shared(size_t(m * n));
    host_gemm(packed, x.data(), size_t(k), m, alone.data(), size_t(n), 0, packed.strips());
    int threads = 0;
    {
        transcribe::SessionPool pool;
        const transcribe::SessionPool::Use use(pool, 4);
        threads = host_product(packed, x.data(), size_t(k), m, shared.data(), size_t(n));
    }
    transcribe::seam::set_busy_cpus(-2);
    EXPECT_TRUE(same_bits(shared.data(), alone.data(), alone.size()));
    if (transcribe::allowed_cpus() >= 2) {
        EXPECT_GT(threads, 1) << "the product was not shared out";
    }
    // Without a session's pool it runs on the caller.
    EXPECT_EQ(host_product(packed, x.data(), size_t(k), m, shared.data(), size_t(n)), 1);
    EXPECT_TRUE(same_bits(shared.data(), alone.data(), alone.size()));
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The LSTM step against the textbook cell in double precision; any share of unit groups gives the
// bits of the whole step.
TEST(HostLstm, StepsAsTheTextbookCellForAnyShareOfUnits) {
    for (const HostKernels set : kernel_sets()) {
        const Kernels forced(set);
        for (const int h : {1, 16, 17, 40}) {
            SCOPED_TRACE(std::string(name_of(set)) + " hidden " + std::to_string(h));
            const size_t hn = size_t(h);
            const std::vector<float> wx = random_values(4 * hn * hn, 11), wh = random_values(4 * hn * hn, 12);
            const std::vector<float> bias = random_values(4 * hn, 13), x = random_values(hn, 14);
            const std::vector<float> h0 = random_values(hn, 15), c0 = random_values(hn, 16);
            const HostLstm lstm = HostLstm::pack(wx.data(), wh.data(), bias.data(), h);
            std::vector<float> h1(hn), c1(hn), gates(size_t(lstm.groups() * k_panel));
            lstm.step(x.data(), h0.data(), c0.data(), h1.data(), c1.data(), gates.data(), 0, lstm.groups());
            for (size_t u = 0; u < hn; ++u) {
                double g[4];
                for (size_t q = 0; q < 4; ++q) {
                    const size_t row = q * hn + u;
                    g[q] = bias[row];
                    for (size_t i = 0; i < hn; ++i) g[q] += double(wx[row * hn + i]) * x[i] + double(wh[row * hn + i]) * h0[i];
                    EXPECT_NEAR(HostLstm::gate(gates.data(), int(u), int(q)), g[q], 1e-4) << "unit " << u << " gate " << q;
                }
                const double c = sigmoid(g[1]) * c0[u] + sigmoid(g[0]) * std::tanh(g[2]);
                EXPECT_NEAR(c1[u], c, 1e-5) << "unit " << u;
                EXPECT_NEAR(h1[u], sigmoid(g[3]) * std::tanh(c), 1e-5) << "unit " << u;
            }
            std::vector<float> h2(hn, 9.0f), c2(hn, 9.0f);
            for (int64_t g = 0; g < lstm.groups(); ++g)
                lstm.step(x.data(), h0.data(), c0.data(), h2.data(), c2.data(), gates.data(), g, g + 1);
            EXPECT_TRUE(same_bits(h2.data(), h1.data(), hn));
            EXPECT_TRUE(same_bits(c2.data(), c1.data(), hn));
        }
    }
}

} // namespace
