/*
 * Adapts the shared moonshine test helpers to the streaming family. Each job runs through
 * reference_streaming.py together with the tiny vocabulary of its config. Loaded exposes its model
 * and session as the streaming types, so tests can read and set their internal state.
 */
#include "harness.h"

namespace streaming_test {

using namespace transcribe::moonshine_streaming;

std::vector<Reference> references(const std::vector<Job>& jobs) {
    std::vector<moonshine_test::ReferenceJob> runs;
    for (const auto& j : jobs) runs.push_back({j.model, j.audio, tiny_pieces(j.config.vocab)});
    return moonshine_test::run_references(std::string(STREAMING_TEST_DIR) + "/reference_streaming.py", runs);
}

Reference reference(const std::string& model, const std::vector<float>& audio, const TinyConfig& c) {
    return references({{model, audio, c}})[0];
}

// An unchecked static_cast: it holds only for sessions and models loaded from moonshine_streaming
// files.
MoonshineStreamingSession& Loaded::ss() { return *static_cast<MoonshineStreamingSession*>(session); }
MoonshineStreamingModel& Loaded::sm() { return *static_cast<MoonshineStreamingModel*>(model); }

} // namespace streaming_test
