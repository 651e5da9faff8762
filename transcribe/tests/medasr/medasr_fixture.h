#pragma once
// Tiny medasr models written by the family's tool, and a model with its session.
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace medasr_test {

// Writes <work>/<stem>.gguf with the tool's arguments; each variant (a list of edits) goes to
// <work>/<stem>.v<i>.gguf in the same call. Returns the main path, empty on failure.
std::string make_model(const std::string& stem, const std::vector<std::string>& args = {},
                       const std::vector<std::vector<std::string>>& variants = {});
std::string variant_path(const std::string& stem, size_t i);

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    ~Loaded();
};
transcribe_status load(const std::string& path, Loaded& out, int n_threads = 2);

// Deterministic noise-like test audio.
std::vector<float> audio(int n, unsigned seed, float amplitude = 0.3f);

} // namespace medasr_test
