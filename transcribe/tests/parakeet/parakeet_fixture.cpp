/*
 * Builds the tiny parakeet models the tests use and loads them through the C interface. make_model
 * runs the reference tool once with "--out <work>/<stem>.gguf" followed by the caller's arguments.
 * make_models first writes a JSON list of (output path, argument list) pairs and then hands that
 * list to make_model as "--variants", so a single tool process writes every variant. load opens
 * the model and then a session, and Loaded's destructor frees both of them.
 */
#include "parakeet_fixture.h"

#include <filesystem>
#include <fstream>

#include "random_weights.h"
#include "reference.h"

namespace parakeet_test {

// PARAKEET_WORK_DIR is a macro and is not defined in these files; work_dir and make_model both
// build their paths under it.
std::string work_dir() { return PARAKEET_WORK_DIR; }

std::string make_model(const std::string& stem, const std::vector<std::string>& args) {
    std::filesystem::create_directories(PARAKEET_WORK_DIR);
    const std::string path = std::string(PARAKEET_WORK_DIR) + "/" + stem + ".gguf";
    std::vector<std::string> all = {"--out", path};
    all.insert(all.end(), args.begin(), args.end());
    // A nonzero exit from the tool gives an empty string, and callers treat that as failure.
    if (transcribe::testkit::run_reference(PARAKEET_TOOL, all) != 0) return {};
    return path;
}

// Variant i is written to <stem>.v<i>.gguf. On failure the whole vector is empty, which is why the
// tests check its size before indexing.
std::vector<std::string> make_models(const std::string& stem, const std::vector<std::vector<std::string>>& args) {
    std::filesystem::create_directories(PARAKEET_WORK_DIR);
    const std::string list = work_dir() + "/" + stem + ".variants.json";
    std::vector<std::string> paths;
    {
        std::ofstream v(list);
        v << "[";
        for (size_t i = 0; i < args.size(); ++i) {
            paths.push_back(work_dir() + "/" + stem + ".v" + std::to_string(i) + ".gguf");
            v << (i ? ", " : "") << "[\"" << paths.back() << "\", [";
            for (size_t j = 0; j < args[i].size(); ++j) {
                v << (j ? ", " : "") << "\"";
                // Quotes and backslashes inside an argument get a backslash in front, so a"b is
                // written as "a\"b".
                for (char c : args[i][j]) v << (c == '"' || c == '\\' ? "\\" : "") << c;
                v << "\"";
            }
            v << "]]";
        }
        v << "]";
    }
    if (make_model(stem, {"--variants", list}).empty()) return {};
    return paths;
}

// The session is freed before the model it was created from.
Loaded::~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// If the model loads but session init fails, out.model is still set, and the destructor frees it.
transcribe_status load(const std::string& path, Loaded& out, int kv_type, int n_threads) {
    transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &out.model);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.kv_type = kv_type;
    sp.n_threads = n_threads;
    return transcribe_session_init(out.model, &sp, &out.session);
}

// Draws n samples uniformly from [-amplitude, amplitude]. A fixed seed gives the same audio on
// every run.
std::vector<float> noise(int n, uint64_t seed, float amplitude) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
}

} // namespace parakeet_test
