/*
 * Generates seeded uniform noise in [-amplitude, amplitude] for the family's tests.
 */
#include "medasr_fixture.h"

#include "random_weights.h"

namespace medasr_test {

// The same seed and length always produce the same samples.
std::vector<float> audio(int n, unsigned seed, float amplitude) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
}

} // namespace medasr_test
