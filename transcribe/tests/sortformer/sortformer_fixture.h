#pragma once
// Tiny diarizers written by the family's tool, loaded on the CPU and run through the family's
// diarization operations.
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_model.h"
#include "transcribe.h"

namespace sortformer_test {

using Args = std::vector<std::string>;

std::string work_dir();
// Writes <work>/<stem>.gguf with the tool's arguments; empty on failure.
std::string make_model(const std::string& stem, const Args& args = {});
// One file per argument list (<stem>.v<i>.gguf) after the base arguments, one tool process.
std::vector<std::string> make_models(const std::string& stem, const Args& base, const std::vector<Args>& variants);

transcribe_model* load(const std::string& path, transcribe_status* status = nullptr);

// A model and one diarization session of it.
struct Loaded {
    explicit Loaded(const std::string& path, int n_threads = 1);
    ~Loaded();
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    transcribe_status run(const std::vector<float>& audio, transcribe::DiarizeProbs& out, int32_t preset = -1);
    transcribe::sortformer::SortformerSession& session() {
        return *static_cast<transcribe::sortformer::SortformerSession*>(s);
    }
    const transcribe::sortformer::SortformerModel& model() const {
        return *static_cast<const transcribe::sortformer::SortformerModel*>(m);
    }

    transcribe_model* m = nullptr;
    transcribe_diarize_session* s = nullptr;
};

std::vector<float> noise(size_t n, uint64_t seed, float amplitude = 0.3f);

} // namespace sortformer_test
