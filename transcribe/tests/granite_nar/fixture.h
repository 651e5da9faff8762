/*
 * Thin wrappers tie the shared tiny-model test kit to this family's conversion tool and work
 * directory. make_model writes a model plus one file per inner list of edits under a stem.
 * variant_path names the i-th such file, and audio returns seeded uniform samples in [-0.3, 0.3].
 */
#pragma once
// Tiny granite_speech_nar models written by the family's tool.
#include <string>
#include <vector>

#include "random_weights.h"
#include "tiny_model.h"

namespace granite_nar_test {

inline std::string make_model(const std::string& stem, const std::vector<std::string>& args = {},
                              const std::vector<std::vector<std::string>>& variants = {}) {
    return transcribe::testkit::write_tiny_model(GRANITE_NAR_TOOL, GRANITE_NAR_WORK_DIR, stem, args, variants);
}
inline std::string variant_path(const std::string& stem, size_t i) {
    return transcribe::testkit::tiny_variant_path(GRANITE_NAR_WORK_DIR, stem, i);
}
inline std::vector<float> audio(int n, unsigned seed) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -0.3f, 0.3f);
}

} // namespace granite_nar_test
