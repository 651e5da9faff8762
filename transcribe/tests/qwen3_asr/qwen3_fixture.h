#pragma once
// What the audio-language family tests (qwen3_asr, moss) share: tiny models written by a family's
// tool, a loaded model with its session, test audio, and the PyTorch reference run once per binary.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "transcribe.h"

namespace qwen3_test {

// Writes every recipe (the tool's --variants entries; "out" is filled in) in one call and
// returns the paths in order.
// `tool`: the writer script (the qwen3_asr one by default).
std::vector<std::string> write_models(std::vector<nlohmann::json> recipes, const std::string& stem,
                                      const std::string& tool = "");
std::string write_model(nlohmann::json recipe, const std::string& stem, const std::string& tool = "");

std::vector<float> test_audio(int n, unsigned seed);

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_STATUS_OK;
    explicit Loaded(const std::string& path, int kv_type = TRANSCRIBE_KV_AUTO, int n_ctx = 0);
    ~Loaded();
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    transcribe::qwen3_asr::QwenAsrModel& m() const { return *static_cast<transcribe::qwen3_asr::QwenAsrModel*>(model); }
    transcribe::qwen3_asr::QwenAsrSession& s() const {
        return *static_cast<transcribe::qwen3_asr::QwenAsrSession*>(session);
    }
    template <class T> T& as() const { return *static_cast<T*>(session); }
    template <class T> T& model_as() const { return *static_cast<T*>(model); }
    transcribe_status run(const std::vector<float>& audio, const transcribe_run_params* params = nullptr);
};

// One reference computation: the encoder from the run's features, then greedy decoding of the
// prompt with the run's own audio embeddings (so decoder checks do not inherit encoder error).
struct RefJob {
    std::string model;
    std::vector<float> mel;
    int n_frames = 0;
    std::vector<int32_t> prompt;
    int prefix_len = 0;
    std::vector<float> audio;
    int max_new = 0;
    std::vector<int> positions; // audio placeholders, when not one run after prefix_len
    int keep = 0;               // encoder frames a window keeps (moss)
};
struct RefResult {
    std::vector<float> enc;
    std::vector<float> subsample; // the convolution front's output (empty when the script writes none)
    std::vector<float> first_logits;
    std::vector<int> tokens;
    std::vector<float> margins;
};
// `script`: the reference script (the qwen3_asr one by default).
std::vector<RefResult> run_reference(const std::vector<RefJob>& jobs, const std::string& script = "");

} // namespace qwen3_test
