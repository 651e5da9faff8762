/*
 * Test helpers build tiny Qwen3-ASR GGUF files by running a Python generator on JSON recipes, make
 * seeded synthetic audio, and own a model plus session through Loaded. run_reference writes each
 * job's inputs to temporary files and runs a reference script once over a JSON job list. It then
 * reads the encoder, logits and optional token outputs back and deletes every file involved.
 */
#include "qwen3_fixture.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "gguf_fixture.h"
#include "reference.h"

namespace qwen3_test {

namespace tk = transcribe::testkit;

// Recipes are taken by value so each can gain an "out" path, stem_<i>.gguf, without touching the
// caller's copies. All recipes go in one variants file and one tool run. A non-zero exit is only a
// non-fatal failure, so the paths are returned either way.
std::vector<std::string> write_models(std::vector<nlohmann::json> recipes, const std::string& stem,
                                      const std::string& tool_path) {
    std::vector<std::string> paths;
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < recipes.size(); ++i) {
        paths.push_back(tk::temp_path(stem + "_" + std::to_string(i) + ".gguf"));
        recipes[i]["out"] = paths.back();
        list.push_back(recipes[i]);
    }
    const std::string spec_path = tk::temp_path(stem + "_variants.json");
    std::ofstream(spec_path) << list.dump();
    const std::string tool =
        tool_path.empty() ? std::string(QWEN3_TOOL_DIR) + "/make_tiny_qwen3_asr.py" : tool_path;
    EXPECT_EQ(tk::run_reference(tool, {"--variants", spec_path}), 0);
    std::remove(spec_path.c_str());
    return paths;
}

std::string write_model(nlohmann::json recipe, const std::string& stem, const std::string& tool) {
    return write_models({recipe}, stem, tool)[0];
}

// The sine has amplitude 0.3 and a step of 0.02 × (1 + seed % 5) radians per sample, so seed 1
// gives 0.04. Gaussian noise with a standard deviation of 0.05 is added, and the same seed always
// yields the same samples.
std::vector<float> test_audio(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> a(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) a[size_t(i)] = 0.3f * std::sin(0.02f * float(i) * (1.0f + float(seed % 5))) + noise(rng);
    return a;
}

// The session is built only if the model loaded, with one thread and the given cache type and
// context. load_status holds the first failing step. On a session failure the model pointer stays
// set, so the destructor still frees it.
Loaded::Loaded(const std::string& path, int kv_type, int n_ctx) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (load_status != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    load_status = transcribe_session_init(model, &sp, &session);
}

// The session is freed before the model it was created from.
Loaded::~Loaded() {
    if (session) transcribe_session_free(session);
    if (model) transcribe_model_free(model);
}

transcribe_status Loaded::run(const std::vector<float>& audio, const transcribe_run_params* params) {
    return transcribe_run(session, audio.data(), int(audio.size()), params);
}

// Each job gets a base path qwen3_ref_<i>. The mel is always written, while positions, keep and
// audio are added only when set, so the script sees them only for jobs that use them.
std::vector<RefResult> run_reference(const std::vector<RefJob>& jobs, const std::string& script) {
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::string> outs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const RefJob& j = jobs[i];
        const std::string base = tk::temp_path("qwen3_ref_" + std::to_string(i));
        tk::write_f32_file(base + ".mel.f32", j.mel);
        nlohmann::json e = {{"model", j.model},       {"mel", base + ".mel.f32"}, {"n_frames", j.n_frames},
                            {"prompt", j.prompt},     {"prefix_len", j.prefix_len}, {"max_new", j.max_new},
                            {"out", base}};
        if (!j.positions.empty()) e["positions"] = j.positions;
        if (j.keep > 0) e["keep"] = j.keep;
        if (!j.audio.empty()) {
            tk::write_f32_file(base + ".audio.f32", j.audio);
            e["audio"] = base + ".audio.f32";
        }
        list.push_back(e);
        outs.push_back(base);
    }
    const std::string jobs_path = tk::temp_path("qwen3_ref_jobs.json");
    std::ofstream(jobs_path) << list.dump();
    EXPECT_EQ(tk::run_reference(script.empty() ? std::string(QWEN3_TEST_DIR) + "/reference_qwen3_asr.py" : script,
                                {jobs_path}),
              0);
    // Encoder output and first logits are read for every job. The subsample file is read only if
    // the script wrote it, and tokens and margins only if its JSON result exists.
    std::vector<RefResult> results;
    for (const std::string& base : outs) {
        RefResult r;
        r.enc = tk::read_f32_file(base + ".enc.f32");
        r.first_logits = tk::read_f32_file(base + ".logits.f32");
        if (std::filesystem::exists(base + ".sub.f32")) r.subsample = tk::read_f32_file(base + ".sub.f32");
        std::ifstream in(base + ".json");
        if (in) {
            nlohmann::json j = nlohmann::json::parse(in);
            r.tokens = j["tokens"].get<std::vector<int>>();
            r.margins = j["margins"].get<std::vector<float>>();
        }
        // Every possible output and input file of the job is removed, including ones this job
        // never produced.
        for (const char* ext : {".enc.f32", ".sub.f32", ".logits.f32", ".json", ".mel.f32", ".audio.f32"})
            std::remove((base + ext).c_str());
        results.push_back(std::move(r));
    }
    std::remove(jobs_path.c_str());
    return results;
}

} // namespace qwen3_test
