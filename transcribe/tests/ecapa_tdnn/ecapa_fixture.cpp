/*
 * Builds model files for the tests by running ECAPA_TOOL once, with any variants of the same
 * weights described in a JSON list, and returns their paths in order. load opens a file on the CPU
 * back end. Loaded owns such a model together with one language-identification session created by
 * the model's own arch operations, and frees both when destroyed. test_audio makes repeatable 16
 * kHz test signals from a seed.
 */
#include "ecapa_fixture.h"

#include <cmath>
#include <fstream>

#include "arch/arch.h"
#include "gguf_fixture.h"
#include "random_weights.h"
#include "reference.h"

namespace ecapa_test {

std::vector<std::string> make_models(const std::string& stem, const ToolArgs& args,
                                     const std::vector<Variant>& variants) {
    std::vector<std::string> paths{transcribe::testkit::temp_path(stem + ".gguf")};
    std::vector<std::string> argv{"--out", paths[0]};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!variants.empty()) {
        const std::string list = transcribe::testkit::temp_path(stem + ".variants.json");
        // The list file is closed when this block ends, so it is complete on disk before the tool
        // reads it.
        std::ofstream f(list);
        f << "[";
        for (size_t i = 0; i < variants.size(); ++i) {
            const Variant& v = variants[i];
            paths.push_back(transcribe::testkit::temp_path(stem + ".v" + std::to_string(i) + ".gguf"));
            // Set and tensor values are written as they stand, so they must already be JSON. For
            // example, set {"k", R"({"u32": 1})"} with drop {"d"} gives {"out": "...", "set":
            // {"k": {"u32": 1}}, "drop": ["d"], "tensors": {}}.
            f << (i ? ",\n" : "") << R"({"out": ")" << paths.back() << R"(", "set": {)";
            for (size_t k = 0; k < v.set.size(); ++k) f << (k ? ", " : "") << '"' << v.set[k].first << "\": " << v.set[k].second;
            f << R"(}, "drop": [)";
            for (size_t k = 0; k < v.drop.size(); ++k) f << (k ? ", " : "") << '"' << v.drop[k] << '"';
            f << R"(], "tensors": {)";
            for (size_t k = 0; k < v.tensors.size(); ++k)
                f << (k ? ", " : "") << '"' << v.tensors[k].first << "\": " << v.tensors[k].second;
            f << "}}";
        }
        f << "]\n";
        argv.push_back("--variants");
        argv.push_back(list);
    }
    // A tool failure gives an empty list, which callers check before indexing.
    if (transcribe::testkit::run_reference(ECAPA_TOOL, argv) != 0) return {};
    return paths;
}

std::string make_model(const std::string& stem, const ToolArgs& args) {
    const std::vector<std::string> paths = make_models(stem, args);
    return paths.empty() ? std::string() : paths[0];
}

transcribe_model* load(const std::string& path, transcribe_status* status, bool no_mmap) {
    transcribe_model_load_params p;
    // Defaults come from the init call first; only the back end and the mapping choice are
    // overridden.
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    p.no_mmap = no_mmap;
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &p, &m);
    if (status) *status = st;
    return m;
}

Loaded::Loaded(const std::string& path, int n_threads, bool no_mmap) : m(load(path, nullptr, no_mmap)) {
    // On a failed load s stays null, so callers must test m before calling run or session().
    if (m == nullptr) return;
    s = m->arch->langid_ops->langid_new_session();
    s->model = m;
    s->n_threads = n_threads;
}

Loaded::~Loaded() {
    // The session points at the model, so it is deleted before the model is freed.
    delete s;
    transcribe_model_free(m);
}

transcribe_status Loaded::run(const std::vector<float>& audio, std::vector<float>& scores) {
    return m->arch->langid_ops->langid_run(s, audio.data(), int(audio.size()), scores);
}

std::vector<float> test_audio(size_t samples, uint64_t seed) {
    std::vector<float> noise = transcribe::testkit::random_normal(samples, seed, 0.02f);
    double phase = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const double t = double(i) / 16000.0;
        // Pitch swings between 120 and 240 Hz at 0.7 Hz. The phase is summed per sample so pitch
        // changes never jump, and the seed also shifts where the swing starts.
        const double pitch = 180.0 + 60.0 * std::sin(2.0 * M_PI * 0.7 * t + double(seed));
        phase += 2.0 * M_PI * pitch / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 2.5 * t);
        noise[i] += float(0.3 * envelope * (std::sin(phase) + 0.4 * std::sin(3.0 * phase)));
    }
    return noise;
}

} // namespace ecapa_test
