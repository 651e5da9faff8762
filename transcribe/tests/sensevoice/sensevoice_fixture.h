#pragma once
// Tiny sensevoice models written by the family's tool, and a loaded model with its session.
#include <cstdint>
#include <string>
#include <vector>

#include "tiny_model.h"
#include "transcribe.h"

namespace sensevoice_test {

// Ids of the tool's vocabulary.
constexpr int32_t k_blank = 0;
constexpr int32_t k_tag_zh = 3;
constexpr int32_t k_tag_en = 4;
constexpr int32_t k_tag_nospeech = 8;
constexpr int32_t k_tag_happy = 9;
constexpr int32_t k_first_letter = 15; // "▁a", then "a", "▁b", "b", ...

struct ModelRecipe {
    std::string dims = "test";
    int seed = 1;
    bool f16 = false;
    int plant_token = -1;
    std::vector<std::string> sets;    // KEY=JSON
    std::vector<std::string> tensors; // NAME=SHAPE
    // Further files, each with its own changes: written to <stem>.v<i>.gguf.
    std::vector<std::vector<std::string>> variants;
};

// Writes <work>/<stem>.gguf; empty on failure.
std::string make_model(const std::string& stem, const ModelRecipe& recipe);
std::string variant_path(const std::string& model, size_t index);

using Loaded = transcribe::testkit::TinySession;

transcribe_status load(const std::string& path, Loaded& out, int n_threads = 2);

std::vector<float> noise(int n, uint64_t seed, float amplitude = 0.3f);

} // namespace sensevoice_test
