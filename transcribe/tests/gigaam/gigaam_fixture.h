#pragma once
// Tiny gigaam models written by the family's tool, and a loaded model with its session.
#include <cstdint>
#include <string>
#include <vector>

#include "tiny_model.h"
#include "transcribe.h"

namespace gigaam_test {

constexpr int k_classes = 20; // the tool's test vocabulary; the last class is the blank

struct ModelRecipe {
    std::string head = "rnnt";
    int seed = 1;
    bool f16 = false;
    int n_fft = 0; // 0: the tool's default (400)
    std::vector<std::string> sets;
    std::vector<std::string> tensors;
    std::vector<std::vector<std::string>> variants;
};

std::string make_model(const std::string& stem, const ModelRecipe& recipe);
std::string variant_path(const std::string& model, size_t index);

using Loaded = transcribe::testkit::TinySession;

transcribe_status load(const std::string& path, Loaded& out, int n_threads = 2);
std::vector<float> noise(int n, uint64_t seed, float amplitude = 0.3f);

} // namespace gigaam_test
