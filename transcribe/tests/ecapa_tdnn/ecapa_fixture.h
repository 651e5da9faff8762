#pragma once
// Tiny language identifiers written by the family's tool, loaded on the CPU and run through
// the family's language-identification operations.
#include <cstdint>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/session.h"
#include "transcribe.h"

namespace ecapa_test {

// Options of make_tiny_ecapa.py, e.g. {"--dims", "tiny32", "--q8"}.
using ToolArgs = std::vector<std::string>;

// A variant of the same weights: key changes {"key", json}, dropped keys or tensors, and
// tensors replaced by random ones {"name", R"({"type": "f32", "shape": [4, 2]})"}.
struct Variant {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> drop;
    std::vector<std::pair<std::string, std::string>> tensors;
};

// Writes the model (and one file per variant, in order) with one run of the tool; returns
// the paths, the model's first. Empty on failure.
std::vector<std::string> make_models(const std::string& stem, const ToolArgs& args,
                                     const std::vector<Variant>& variants = {});
std::string make_model(const std::string& stem, const ToolArgs& args = {});

// Loads on the CPU (weights memory-mapped unless `no_mmap`); null with the status in `status`
// on failure.
transcribe_model* load(const std::string& path, transcribe_status* status = nullptr, bool no_mmap = false);

// A model and one session of it.
struct Loaded {
    explicit Loaded(const std::string& path, int n_threads = 1, bool no_mmap = false);
    ~Loaded();
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    transcribe_status run(const std::vector<float>& audio, std::vector<float>& scores);
    transcribe::ecapa_tdnn::Session& session() { return *static_cast<transcribe::ecapa_tdnn::Session*>(s); }
    const transcribe::ecapa_tdnn::Model& model() const { return *static_cast<const transcribe::ecapa_tdnn::Model*>(m); }

    transcribe_model* m = nullptr;
    transcribe_langid_session* s = nullptr;
};

// Speech-like test audio: tone bursts with a moving pitch over noise.
std::vector<float> test_audio(size_t samples, uint64_t seed);

} // namespace ecapa_test
