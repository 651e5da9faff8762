#pragma once
// Seeded mutations of a model file's bytes for loader robustness runs: bit flips, random bytes,
// large or negative counts, truncation, insertion and deletion.
#include <random>
#include <string>

namespace transcribe::testkit {

// Applies one to six random mutations to `bytes`.
void mutate_gguf_bytes(std::string& bytes, std::mt19937& rng);

} // namespace transcribe::testkit
