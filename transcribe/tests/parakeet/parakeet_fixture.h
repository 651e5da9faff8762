#pragma once
// Tiny parakeet models written by the tool for each test, and helpers to run them through
// the C interface.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace parakeet_test {

// Ids of the tool's vocabulary.
constexpr int32_t k_unk = 0;
constexpr int32_t k_the = 1;
constexpr int32_t k_hel = 9;
constexpr int32_t k_lo = 10;
constexpr int32_t k_world = 11;
constexpr int32_t k_locale = 13;
constexpr int32_t k_blank = 15;

// Writes <work>/<stem>.gguf with the tool's arguments; empty on failure.
std::string make_model(const std::string& stem, const std::vector<std::string>& args);
std::string work_dir();
// One file per argument list (<stem>.v<i>.gguf), all written by one tool process.
std::vector<std::string> make_models(const std::string& stem, const std::vector<std::vector<std::string>>& args);

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    ~Loaded();
};

transcribe_status load(const std::string& path, Loaded& out, int kv_type = 1, int n_threads = 2);

std::vector<float> noise(int n, uint64_t seed, float amplitude = 0.1f);

} // namespace parakeet_test
