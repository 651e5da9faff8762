#pragma once
// Tiny voxtral_realtime models written by the tool for each test, and helpers to run them.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace vrt_test {

// Ids of the tool's vocabulary.
constexpr int32_t k_pad = 300, k_bos = 456, k_eos = 457, k_vocab = 463;

struct ModelRecipe {
    int seed = 1;
    bool f16 = false;
    std::vector<std::string> sets; // key=value changes of every file
    int end_like = -1;             // >= 0: the end token wins where this token would have
    // Further files of the same weights, each with its own changes: written to <stem>.v<i>.gguf.
    std::vector<std::vector<std::string>> variants;
};

// Writes <work>/<stem>.gguf (and the variants); empty on failure.
std::string make_model(const std::string& stem, const ModelRecipe& recipe);
std::string variant_path(const std::string& stem, size_t i);

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded();
};

transcribe_status load(const std::string& path, Loaded& out, int kv_type = 0, int n_threads = 1);

std::vector<float> noise(int n, uint64_t seed, float amplitude = 0.3f);

} // namespace vrt_test
