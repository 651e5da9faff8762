#pragma once
// Tiny whisper models written by the tool for each test, and helpers to run them through
// the C interface.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tiny_model.h"
#include "transcribe.h"

namespace whisper_test {

// Ids of the tool's vocabulary (multilingual layout).
constexpr int32_t k_eot = 50257;
constexpr int32_t k_sot = 50258;
constexpr int32_t k_en = 50259;
constexpr int32_t k_transcribe = 50359;
constexpr int32_t k_prev = 50361;
constexpr int32_t k_nospeech = 50362;
constexpr int32_t k_notimestamps = 50363;
constexpr int32_t k_ts0 = 50364;

struct ModelRecipe {
    std::string dims = "test";
    int seed = 1;
    bool short_window = true;
    std::string plan_json;             // planted decoder, or empty
    std::vector<std::string> sets;     // --set key=value
    bool with_bin = false;
    bool f16 = false;
    int text_ctx = 448;
    std::string say; // the tool's --say
    // Further files of the same weights, each with its own key changes: written to
    // <stem>.v<i>.gguf.
    std::vector<std::vector<std::string>> variants;
};

struct ModelFiles {
    std::string gguf;
    std::string bin;
};

// Writes the files under the test process's scratch folder; empty paths on failure.
ModelFiles make_model(const std::string& stem, const ModelRecipe& recipe);

// A plan {"scale":..,"gain":..,"targets":{pos:token},"default":token}.
std::string plan(const std::map<int, int>& targets, int default_token, double gain = 4.0, double scale = 8.0);

using Loaded = transcribe::testkit::TinySession;

transcribe_status load(const std::string& path, Loaded& out, int kv_type = 0, int n_threads = 2);

std::vector<float> noise(int n, uint64_t seed, float amplitude = 0.1f);

} // namespace whisper_test
