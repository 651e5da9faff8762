/*
 * Generates reproducible float vectors from splitmix64. random_uniform scales each unit draw into
 * [lo, hi), and random_normal turns each pair of draws into two normal values by Box-Muller.
 */
#include "random_weights.h"

#include <cmath>
#include <numbers>

namespace transcribe::testkit {
namespace {

// splitmix64: tiny, well-mixed and fully specified.
struct SplitMix {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits of a draw, scaled by 2^-53, give a double in [0, 1) on an even grid.
    double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); } // [0, 1)
};

} // namespace

std::vector<float> random_normal(size_t n, uint64_t seed, float scale) {
    SplitMix g{seed};
    std::vector<float> out(n);
    // Element i depends only on draw pair i/2, so the same seed gives the same prefix for any n.
    // For odd n the last sine value is dropped.
    for (size_t i = 0; i < n; i += 2) {
        // Box-Muller; 1 - u keeps the logarithm finite.
        double u1 = 1.0 - g.unit(), u2 = g.unit();
        double r = std::sqrt(-2.0 * std::log(u1));
        out[i] = static_cast<float>(scale * r * std::cos(2.0 * std::numbers::pi * u2));
        if (i + 1 < n) out[i + 1] = static_cast<float>(scale * r * std::sin(2.0 * std::numbers::pi * u2));
    }
    return out;
}

std::vector<float> random_uniform(size_t n, uint64_t seed, float lo, float hi) {
    SplitMix g{seed};
    std::vector<float> out(n);
    for (auto& v : out) v = static_cast<float>(lo + (hi - lo) * g.unit());
    return out;
}

} // namespace transcribe::testkit
