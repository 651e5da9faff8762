#pragma once
// Seeded damage to a model file's bytes, for checks that hostile files never crash a loader.
#include <random>
#include <string>

namespace transcribe::testkit {

// One to six edits: flipped bits, random bytes, large or negative 32/64-bit counts written
// over the bytes, truncation, insertions and erasures.
void mutate_bytes(std::string& bytes, std::mt19937& rng);

} // namespace transcribe::testkit
