#pragma once
// Tiny medasr models written by the family's tool, and a model with its session.
#include <string>
#include <vector>

#include "tiny_model.h"

namespace medasr_test {

inline std::string make_model(const std::string& stem, const std::vector<std::string>& args = {},
                              const std::vector<std::vector<std::string>>& variants = {}) {
    return transcribe::testkit::write_tiny_model(MEDASR_TOOL, MEDASR_WORK_DIR, stem, args, variants);
}
inline std::string variant_path(const std::string& stem, size_t i) {
    return transcribe::testkit::tiny_variant_path(MEDASR_WORK_DIR, stem, i);
}

struct Loaded : transcribe::testkit::TinySession {};
inline transcribe_status load(const std::string& path, Loaded& out, int n_threads = 2) {
    return out.load(path, n_threads);
}

// Deterministic noise-like test audio.
std::vector<float> audio(int n, unsigned seed, float amplitude = 0.3f);

} // namespace medasr_test
