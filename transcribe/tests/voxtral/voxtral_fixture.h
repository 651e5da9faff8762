#pragma once
// Tiny voxtral models written by the tool for each test, and helpers to run them.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace voxtral_test {

// Ids of the tool's vocabulary.
constexpr int32_t k_filler = 257;
constexpr int32_t k_bos = 456, k_eos = 457, k_inst = 458, k_inst_end = 459, k_begin_audio = 460,
                  k_transcribe = 461, k_audio = 462, k_vocab = 463;
// The test geometry: 1-second chunks of 10 audio tokens, 600 decoder positions.
constexpr int k_chunk_samples = 16000, k_chunk_tokens = 10, k_max_positions = 600;

struct ModelRecipe {
    int seed = 1;
    bool f16 = false;
    std::string plan_json;         // planted decoder, or empty
    std::vector<std::string> sets; // key=value changes of every file
    // Further files of the same weights, each with its own changes: written to <stem>.v<i>.gguf.
    std::vector<std::vector<std::string>> variants;
};

// Writes <work>/<stem>.gguf (and the variants); empty on failure.
std::string make_model(const std::string& stem, const ModelRecipe& recipe);
std::string variant_path(const std::string& stem, size_t i);

// A plan that emits the script after the prompt, then </s> or the script again.
std::string plan(const std::vector<int32_t>& script, bool loop);

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded();
};

transcribe_status load(const std::string& path, Loaded& out, int kv_type = 0, int n_ctx = 0, int n_threads = 1);

std::vector<float> noise(int n, uint64_t seed, float amplitude = 0.3f);

} // namespace voxtral_test
