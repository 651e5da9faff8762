#pragma once
// Loading tiny models, running the PyTorch reference, and a log collector for the tests.
#include <string>
#include <vector>

#include "arch/moonshine_streaming/streaming_model.h"
#include "streaming_fixture.h"
#include "transcribe.h"

namespace streaming_test {

struct Reference {
    std::vector<float> encoder; // T x E
    std::vector<float> adapted; // T x D
    std::vector<int> tokens;
    bool ended = false;
    std::string text;
};

struct Job {
    std::string model;
    std::vector<float> audio;
    TinyConfig config;
};

// One interpreter for several references: starting torch dominates their cost.
std::vector<Reference> references(const std::vector<Job>& jobs);
Reference reference(const std::string& model, const std::vector<float>& audio, const TinyConfig& c);

struct Loaded {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    explicit Loaded(const std::string& path, int kv_type = TRANSCRIBE_KV_AUTO);
    ~Loaded();
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    transcribe::moonshine_streaming::MoonshineStreamingSession& ss();
    transcribe::moonshine_streaming::MoonshineStreamingModel& sm();
    transcribe_status run(const std::vector<float>& audio);
    std::string text() const { return transcribe_full_text(session); }
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool contains(const std::string& text) const;
    int count(const std::string& text) const;

private:
    std::vector<std::string> lines_;
};

} // namespace streaming_test
