#pragma once
// Tiny funasr_nano models written by the family's tool, and a loaded model with its session.
#include <cstdint>
#include <string>
#include <vector>

#include "tiny_model.h"
#include "transcribe.h"

namespace funasr_test {

constexpr int32_t k_im_start = 256;
constexpr int32_t k_im_end = 257; // the end of stream
constexpr int32_t k_newline = 10;

struct ModelRecipe {
    int seed = 1;
    bool f16 = false;
    int plant_token = -1;
    std::vector<std::string> sets;
    std::vector<std::string> tensors;
    std::vector<std::vector<std::string>> variants;
};

std::string make_model(const std::string& stem, const ModelRecipe& recipe);
std::string variant_path(const std::string& model, size_t index);

using Loaded = transcribe::testkit::TinySession;

// One thread: many small step graphs spend their time in barriers on a busy machine.
transcribe_status load(const std::string& path, Loaded& out, int n_threads = 1, int n_ctx = 0);
std::vector<float> noise(int n, uint64_t seed, float amplitude = 0.3f);

} // namespace funasr_test
