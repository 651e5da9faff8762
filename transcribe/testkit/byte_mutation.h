#pragma once
// Seeded damage to a file's bytes, for runs that check hostile files never crash a loader.
#include <random>
#include <string>

namespace transcribe::testkit {

// One to six edits: bit flips, random bytes, large or negative counts, truncation, insertion
// and deletion.
void mutate_bytes(std::string& bytes, std::mt19937& rng);

} // namespace transcribe::testkit
