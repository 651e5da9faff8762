#pragma once
// Reproducible random weights for tiny test models.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::testkit {

// Normal(0, scale) values from a seeded generator of our own, so the same seed gives the
// same weights on every standard library.
std::vector<float> random_normal(size_t n, uint64_t seed, float scale = 1.0f);
// Uniform values in [lo, hi).
std::vector<float> random_uniform(size_t n, uint64_t seed, float lo, float hi);

} // namespace transcribe::testkit
