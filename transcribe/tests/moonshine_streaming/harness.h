#pragma once
// Loading tiny models, running the PyTorch reference, and a log collector for the tests.
#include <string>
#include <vector>

#include "arch/moonshine_streaming/streaming_model.h"
#include "log_capture.h"
#include "streaming_fixture.h"
#include "transcribe.h"

namespace streaming_test {

using moonshine_test::Reference;

struct Job {
    std::string model;
    std::vector<float> audio;
    TinyConfig config;
};

// One interpreter for several references.
std::vector<Reference> references(const std::vector<Job>& jobs);
Reference reference(const std::string& model, const std::vector<float>& audio, const TinyConfig& c);

struct Loaded : moonshine_test::LoadedBase {
    using LoadedBase::LoadedBase;
    transcribe::moonshine_streaming::MoonshineStreamingSession& ss();
    transcribe::moonshine_streaming::MoonshineStreamingModel& sm();
};

using transcribe::testkit::LogCapture;

} // namespace streaming_test
