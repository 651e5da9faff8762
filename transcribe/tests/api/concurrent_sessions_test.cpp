// Sessions of one model running on several threads at once: every run must give the status and
// text the same run gives alone. The sessions share the model's weights; anything else a run
// writes (a back-end's work buffer and thread count, caches, scratch) must be the session's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "random_weights.h"
#include "scratch_dir.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace {

struct Recogniser {
    const char* name;
    const char* tool; // under transcribe/tools/
    std::vector<std::string> args;
    bool greedy = false; // whisper falls back to sampling from a fresh seed: keep it greedy
};

// Every recogniser with a tiny-model writer. Matrices are stored as F16 where the writer can, so
// matrix products need the CPU back-end's work buffer for their converted inputs.
const Recogniser k_recognisers[] = {
    {"whisper", "whisper/make_tiny_whisper.py", {"--f16"}, true},
    {"parakeet", "parakeet/make_tiny_parakeet.py", {}},
    {"canary", "canary/make_tiny_canary.py", {"--matrix", "f16"}},
    {"cohere_asr", "cohere/make_tiny_cohere.py", {"--matrix", "f16"}},
    {"canary_qwen", "canary_qwen/make_tiny_canary_qwen.py", {"--matrix", "f16"}},
    {"qwen3_asr", "qwen3_asr/make_tiny_qwen3_asr.py", {"--f16"}},
    {"moss", "moss/make_tiny_moss.py", {"--f16"}},
    {"voxtral", "voxtral/make_tiny_voxtral.py", {"--f16"}},
    {"voxtral_realtime", "voxtral_realtime/make_tiny_voxtral_realtime.py", {"--f16"}},
    {"sensevoice", "sensevoice/make_tiny_sensevoice.py", {"--f16"}},
    {"funasr_nano", "funasr_nano/make_tiny_funasr_nano.py", {"--f16"}},
    {"gigaam", "gigaam/make_tiny_gigaam.py", {"--f16"}},
    {"medasr", "medasr/make_tiny_medasr.py", {"--f16"}},
    {"granite_speech5_ctc", "granite5_ctc/make_tiny_granite5.py", {"--f16"}},
    {"granite_speech", "granite/make_tiny_granite.py", {"--f16"}},
    {"granite_speech_nar", "granite_nar/make_tiny_granite_nar.py", {"--f16"}},
};

constexpr int k_clips = 3;
constexpr int k_threads = 4;
constexpr int k_runs_per_thread = 6;
constexpr int k_session_threads = 2;

struct Outcome {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::string text;
    bool operator==(const Outcome& o) const { return status == o.status && text == o.text; }
};

std::vector<std::vector<float>> clips() {
    std::vector<std::vector<float>> out;
    for (int i = 0; i < k_clips; ++i)
        out.push_back(transcribe::testkit::random_uniform(16000, 1000 + uint64_t(i), -0.4f, 0.4f));
    return out;
}

transcribe_session* new_session(transcribe_model* model) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = k_session_threads;
    transcribe_session* s = nullptr;
    return transcribe_session_init(model, &sp, &s) == TRANSCRIBE_STATUS_OK ? s : nullptr;
}

Outcome run(transcribe_session* s, const std::vector<float>& audio, bool greedy) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    if (greedy) p.ext = &ext;
    Outcome o;
    o.status = transcribe_run(s, audio.data(), int(audio.size()), &p);
    o.text = transcribe_full_text(s);
    return o;
}

std::string shown(const Outcome& o) {
    const std::string head = o.text.size() > 48 ? o.text.substr(0, 48) + "..." : o.text;
    return "status " + std::to_string(o.status) + " \"" + head + "\" (" + std::to_string(o.text.size()) + " bytes)";
}

class ConcurrentSessions : public testing::TestWithParam<Recogniser> {};

TEST_P(ConcurrentSessions, RunsGiveWhatTheyGiveAlone) {
    const Recogniser& r = GetParam();
    // ctest names the tree; a binary run by hand falls back to the tree it was built from.
    const char* named = std::getenv("ORVIK_SOURCE_DIR");
    const char* source = named != nullptr && *named != '\0' ? named : ORVIK_SOURCE_DIR_DEFAULT;
    const std::string path =
        transcribe::testkit::write_tiny_model(std::string(source) + "/transcribe/tools/" + r.tool,
                                              transcribe::testkit::scratch_dir() + "/concurrent", r.name, r.args);
    ASSERT_FALSE(path.empty()) << r.tool;
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);

    const std::vector<std::vector<float>> audio = clips();
    std::vector<Outcome> alone;
    {
        transcribe_session* s = new_session(model);
        ASSERT_NE(s, nullptr);
        for (const auto& clip : audio) alone.push_back(run(s, clip, r.greedy));
        transcribe_session_free(s);
    }

    std::vector<std::vector<Outcome>> got(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            transcribe_session* s = new_session(model);
            if (s == nullptr) return;
            for (int i = 0; i < k_runs_per_thread; ++i) got[size_t(t)].push_back(run(s, audio[size_t((t + i) % k_clips)], r.greedy));
            transcribe_session_free(s);
        });
    for (auto& th : threads) th.join();
    transcribe_model_free(model);

    for (int t = 0; t < k_threads; ++t) {
        ASSERT_EQ(got[size_t(t)].size(), size_t(k_runs_per_thread)) << "thread " << t << " got no session";
        for (int i = 0; i < k_runs_per_thread; ++i) {
            const Outcome& want = alone[size_t((t + i) % k_clips)];
            const Outcome& o = got[size_t(t)][size_t(i)];
            EXPECT_TRUE(o == want) << "thread " << t << " run " << i << ": " << shown(o) << ", alone: " << shown(want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recognisers, ConcurrentSessions, testing::ValuesIn(k_recognisers),
                         [](const testing::TestParamInfo<Recogniser>& i) { return std::string(i.param.name); });

} // namespace
