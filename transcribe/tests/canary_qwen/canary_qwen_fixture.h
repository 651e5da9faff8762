#pragma once
// Tiny canary_qwen models written by the tool for each test, and helpers to load them.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace canary_qwen_test {

// Ids of the tool's vocabulary.
constexpr int32_t k_user = 256, k_assistant = 257, k_bos = 396, k_im_start = 397, k_im_end = 398, k_audio = 399,
                  k_vocab = 400;

struct ModelRecipe {
    int seed = 1;
    std::string matrix = "f32";    // f32, f16 or bf16 matrices
    std::string plan_json;         // planted decoder, or empty
    std::vector<std::string> sets; // key=value changes of every file
    // Further files of the same weights, each with its own changes: written to <stem>.v<i>.gguf.
    std::vector<std::vector<std::string>> variants;
};

// Writes <scratch>/<stem>.gguf (and the variants); empty on failure.
std::string make_model(const std::string& stem, const ModelRecipe& recipe);
std::string variant_path(const std::string& stem, size_t i);

// A plan whose decoder writes `ring` after the prompt, then <|im_end|> or the ring again.
std::string plan(const std::vector<int32_t>& ring, bool loop);

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded();
};

transcribe_status load(const std::string& path, Loaded& out, int kv_type = 0, int n_ctx = 0, int n_threads = 1);

} // namespace canary_qwen_test
