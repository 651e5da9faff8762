#include "harness.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "reference.h"

namespace streaming_test {

namespace tk = transcribe::testkit;
using namespace transcribe::moonshine_streaming;

std::vector<Reference> references(const std::vector<Job>& jobs) {
    std::vector<std::string> args, audio_paths, outs;
    for (const auto& j : jobs) {
        audio_paths.push_back(tk::temp_path("streaming_audio"));
        outs.push_back(tk::temp_path("streaming_ref"));
        tk::write_f32_file(audio_paths.back(), j.audio);
        args.insert(args.end(), {j.model, audio_paths.back(), outs.back()});
    }
    EXPECT_EQ(tk::run_reference(std::string(STREAMING_TEST_DIR) + "/reference_streaming.py", args), 0);
    std::vector<Reference> refs(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        Reference& r = refs[i];
        r.encoder = tk::read_f32_file(outs[i] + "/encoder.f32");
        r.adapted = tk::read_f32_file(outs[i] + "/adapted.f32");
        const std::vector<float> t = tk::read_f32_file(outs[i] + "/tokens.f32");
        std::remove(audio_paths[i].c_str());
        if (t.empty()) continue;
        r.ended = t.back() != 0.0f;
        const auto pieces = tiny_pieces(jobs[i].config.vocab);
        for (size_t k = 0; k + 1 < t.size(); ++k) {
            r.tokens.push_back(int(t[k]));
            r.text += pieces[size_t(t[k])];
        }
    }
    return refs;
}

Reference reference(const std::string& model, const std::vector<float>& audio, const TinyConfig& c) {
    return references({{model, audio, c}})[0];
}

Loaded::Loaded(const std::string& path, int kv_type) {
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    if (!model) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.kv_type = kv_type;
    sp.n_threads = 2;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
}

Loaded::~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
}

MoonshineStreamingSession& Loaded::ss() { return *static_cast<MoonshineStreamingSession*>(session); }
MoonshineStreamingModel& Loaded::sm() { return *static_cast<MoonshineStreamingModel*>(model); }

transcribe_status Loaded::run(const std::vector<float>& audio) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    return transcribe_run(session, audio.data(), int(audio.size()), &rp);
}

namespace {
void collect(transcribe_log_level, const char* text, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(text ? text : "");
}
} // namespace

LogCapture::LogCapture() { transcribe_log_set(&collect, &lines_); }
LogCapture::~LogCapture() { transcribe_log_set(nullptr, nullptr); }

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

int LogCapture::count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

} // namespace streaming_test
