// The vectorised token choice against the plain loops it replaced, on tables of logits: the same
// token, the same draw, log-probabilities equal to float rounding, and the same handling of ties,
// -inf, +inf and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/token_choice.h"

namespace {

using namespace transcribe;

// The special values the tables and the probability test plant in logits; NaN is not constexpr
// because only its bit pattern, not any comparison, is needed.
constexpr float NEG = -std::numeric_limits<float>::infinity();
constexpr float POS = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// The scalar loops, as they were.
bool old_log_sum_exp(const float* l, int32_t n, float scale, float& c, double& sum) {
    c = NEG;
    for (int32_t i = 0; i < n; ++i) {
        const float v = l[i] * scale;
        if (std::isfinite(v) && v > c) c = v;
    }
    if (!std::isfinite(c)) return false;
    sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const float v = l[i] * scale;
        if (std::isfinite(v)) sum += std::exp(double(v - c));
    }
    return sum > 0.0;
}

int32_t old_greedy(const float* l, int32_t n, float& logprob) {
    // The strict > keeps the earlier index on a tie, and a NaN at index 0 stays best because no
    // comparison with NaN is true.
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (l[i] > l[best]) best = i;
    float c;
    double sum;
    if (!old_log_sum_exp(l, n, 1.0f, c, sum)) {
        logprob = NEG;
        return best;
    }
    // With a +inf logit, best points at it and logprob becomes +inf minus a finite value, which is
    // +inf.
    logprob = l[best] - (c + float(std::log(sum)));
    return best;
}

int32_t old_sample(const float* l, int32_t n, std::mt19937& gen, float t) {
    float m = NEG;
    for (int32_t i = 0; i < n; ++i)
        if (std::isfinite(l[i]) && l[i] > m) m = l[i];
    // Returning before any gen() call means a table with no finite logit uses none of the
    // generator's numbers.
    if (!std::isfinite(m)) return 0;
    std::vector<double> w(static_cast<size_t>(n));
    double sum = 0.0;
    // Non-finite logits weigh zero; the subtraction from m is done in float before the division by
    // t.
    for (int32_t i = 0; i < n; ++i) sum += w[size_t(i)] = std::isfinite(l[i]) ? std::exp(double((l[i] - m) / t)) : 0.0;
    const uint64_t a = gen(), b = gen();
    // The two draws combine into r, a point in [0, sum) on the running total of weights; the first
    // index whose running total passes r is chosen.
    const double r = sum * (double(a) + double(b) * 4294967296.0) * 5.421010862427522e-20;
    double running = 0.0;
    for (int32_t j = 0; j < n; ++j)
        if ((running += w[size_t(j)]) > r) return j;
    // Reached only when rounding leaves the running total at or below r.
    return n - 1;
}

struct Table {
    std::string name;
    std::vector<float> logits;
};

// The seed is fixed, so every run and every instruction set sees the same tables.
std::vector<Table> tables() {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 4.0f);
    auto random = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = normal(rng);
        return v;
    };
    std::vector<Table> t;
    t.push_back({"vocabulary", random(51865)});
    // Lengths on either side of 16 and 32, and a single logit.
    for (size_t n : {1u, 15u, 16u, 17u, 33u}) t.push_back({"short " + std::to_string(n), random(n)});
    auto v = random(51865);
    // Both positions hold 30, far above the normal draws, so index 123 is expected.
    v[40000] = v[123] = 30.0f; // a tie: the earlier index
    t.push_back({"tie", v});
    v = random(51865);
    for (size_t i = 0; i < v.size(); i += 3) v[i] = NEG; // suppressed tokens
    // 50000 is not a multiple of three, so this stays finite and is the maximum.
    v[50000] = 20.0f;
    t.push_back({"suppressed", v});
    t.push_back({"all -inf", std::vector<float>(51865, NEG)});
    v = random(1000);
    v[0] = NaN;
    t.push_back({"NaN first", v});
    v = random(1000);
    v[500] = NaN;
    v[17] = NaN;
    t.push_back({"NaN inside", v});
    v = random(1000);
    v[777] = POS;
    t.push_back({"+inf", v});
    v = std::vector<float>(40, NEG);
    // Finite, so it is the one term of the sum: index 39, log-probability 0.
    v[39] = -1e30f;
    t.push_back({"one finite at the end", v});
    t.push_back({"far below the maximum", {0.0f, -200.0f, -90.0f, -1.0f, -88.0f}});
    return t;
}

// Each test runs the widest passes this CPU has, then the narrower ones down to the plain loops.
class TokenChoice : public ::testing::TestWithParam<TokenChoiceIsa> {
protected:
    void SetUp() override { limit_token_choice_isa(GetParam()); }
    // Restores the widest limit so that later tests are not held to a narrower pass.
    void TearDown() override { limit_token_choice_isa(TokenChoiceIsa::avx512); }
};

INSTANTIATE_TEST_SUITE_P(Isa, TokenChoice, ::testing::Values(TokenChoiceIsa::avx512, TokenChoiceIsa::avx2, TokenChoiceIsa::plain),
                         [](const ::testing::TestParamInfo<TokenChoiceIsa>& info) {
                             return std::string(info.param == TokenChoiceIsa::avx512 ? "avx512"
                                                : info.param == TokenChoiceIsa::avx2 ? "avx2"
                                                                                      : "plain");
                         });

void expect_same_float(float got, float want, const std::string& what) {
    // NaN must match NaN, and an infinity must match exactly, sign included; finite values get a
    // relative tolerance of 2e-6, with an absolute floor at magnitudes below 1.
    if (std::isnan(want) || std::isinf(want)) {
        EXPECT_EQ(std::isnan(got), std::isnan(want)) << what;
        if (!std::isnan(want)) {
            EXPECT_EQ(got, want) << what;
        }
    } else {
        EXPECT_NEAR(got, want, 2e-6 * std::max(1.0f, std::fabs(want))) << what;
    }
}

TEST_P(TokenChoice, GreedyMatchesTheScalarLoops) {
    for (const Table& t : tables()) {
        const int32_t n = int32_t(t.logits.size());
        float lp_old = 0, lp_new = 0;
        const int32_t want = old_greedy(t.logits.data(), n, lp_old);
        EXPECT_EQ(greedy_token(t.logits.data(), n, lp_new), want) << t.name;
        EXPECT_EQ(first_max_index(t.logits.data(), n), want) << t.name;
        expect_same_float(lp_new, lp_old, t.name);
        float old_c = 0, new_c = 0;
        double old_sum = 0, new_sum = 0;
        // At scale 0.5 the scaled logits differ from the table, exercising the multiplication
        // before the maximum.
        for (float scale : {1.0f, 0.5f}) {
            EXPECT_EQ(log_sum_exp(t.logits.data(), n, scale, new_c, new_sum),
                      old_log_sum_exp(t.logits.data(), n, scale, old_c, old_sum)) << t.name;
            if (std::isfinite(old_c)) {
                EXPECT_EQ(new_c, old_c) << t.name;
                EXPECT_NEAR(new_sum, old_sum, 2e-6 * old_sum) << t.name;
            }
        }
    }
}

TEST_P(TokenChoice, SamplingDrawsTheSameTokens) {
    std::vector<float> scratch;
    for (const Table& t : tables()) {
        const int32_t n = int32_t(t.logits.size());
        for (float temperature : {0.3f, 1.0f}) {
            // Equal seeds: a draw that takes a different number of values from its generator
            // shifts every later draw, so ASSERT stops at the first mismatch.
            std::mt19937 a(7), b(7);
            for (int draw = 0; draw < 50; ++draw)
                ASSERT_EQ(sample_token(t.logits.data(), n, temperature, a, scratch), old_sample(t.logits.data(), n, b, temperature))
                    << t.name << " at T " << temperature << ", draw " << draw;
        }
    }
}

TEST_P(TokenChoice, TokenProbability) {
    const std::vector<float> l = {1.0f, 3.0f, NEG, NaN, 3.0f};
    // Finite maximum 3: z = e^(1-3) + e^0 + e^0; index 1 gets 1/z and index 0 gets e^-2/z.
    const double z = std::exp(-2.0) + 2.0;
    EXPECT_NEAR(token_probability(l.data(), 5, 1), 1.0 / z, 1e-6);
    EXPECT_NEAR(token_probability(l.data(), 5, 0), std::exp(-2.0) / z, 1e-6);
    EXPECT_EQ(token_probability(l.data(), 5, 2), 0.0f); // -inf
    EXPECT_EQ(token_probability(l.data(), 5, 3), 0.0f); // NaN
    // Index 5 equals n.
    EXPECT_EQ(token_probability(l.data(), 5, 5), 0.0f); // out of range
    const std::vector<float> none(3, NEG);
    EXPECT_EQ(token_probability(none.data(), 3, 0), 0.0f);
}

} // namespace
