/*
 * Builds tiny voxtral models for tests by running the tool with command-line arguments, loads them
 * into a model and session, and makes noise audio. make_model writes any plan and variants JSON
 * next to the output and passes them by path. variant_path gives the same names that the variants
 * file lists, so a test can open each variant once make_model returns. Loaded owns both handles
 * and frees them on destruction.
 */
#include "voxtral_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "random_weights.h"
#include "reference.h"

namespace voxtral_test {

namespace {

// Escapes only double quotes and backslashes, so a"b becomes "a\"b"; every other character is
// copied unchanged.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

} // namespace

std::string variant_path(const std::string& stem, size_t i) {
    return std::string(VOXTRAL_WORK_DIR) + "/" + stem + ".v" + std::to_string(i) + ".gguf";
}

std::string make_model(const std::string& stem, const ModelRecipe& recipe) {
    std::filesystem::create_directories(VOXTRAL_WORK_DIR);
    const std::string base = std::string(VOXTRAL_WORK_DIR) + "/" + stem;
    std::vector<std::string> args = {"--out", base + ".gguf", "--seed", std::to_string(recipe.seed)};
    if (recipe.f16) args.push_back("--f16");
    if (!recipe.plan_json.empty()) {
        // The temporary stream is closed at the end of this statement, so the plan is on disk
        // before the tool reads it.
        std::ofstream(base + ".plan.json") << recipe.plan_json;
        args.push_back("--plant");
        args.push_back(base + ".plan.json");
    }
    for (const auto& s : recipe.sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    if (!recipe.variants.empty()) {
        // The stream closes when this block ends, which is before the tool runs below.
        std::ofstream v(base + ".variants.json");
        v << "[";
        for (size_t i = 0; i < recipe.variants.size(); ++i) {
            // Produces [["<work>/<stem>.v0.gguf", ["k=v", ...]], ...], one pair per variant, in
            // recipe order.
            v << (i ? ", " : "") << "[" << json_string(variant_path(stem, i)) << ", [";
            for (size_t j = 0; j < recipe.variants[i].size(); ++j) v << (j ? ", " : "") << json_string(recipe.variants[i][j]);
            v << "]]";
        }
        v << "]";
        args.push_back("--variants");
        args.push_back(base + ".variants.json");
    }
    // A nonzero exit yields an empty string, which the tests check before using the path.
    if (transcribe::testkit::run_reference(VOXTRAL_TOOL, args) != 0) return {};
    return base + ".gguf";
}

std::string plan(const std::vector<int32_t>& script, bool loop) {
    std::ostringstream o;
    // For example, plan({5, 6}, true) gives {"then": "loop", "script": [5, 6]}.
    o << "{\"then\": \"" << (loop ? "loop" : "eos") << "\", \"script\": [";
    for (size_t i = 0; i < script.size(); ++i) o << (i ? ", " : "") << script[i];
    o << "]}";
    return o.str();
}

Loaded::~Loaded() {
    // The session is freed before the model it was created from.
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// If the model load fails, no session is made; if session init fails, the model stays in out and
// the destructor frees it.
transcribe_status load(const std::string& path, Loaded& out, int kv_type, int n_ctx, int n_threads) {
    transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &out.model);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.kv_type = kv_type;
    sp.n_threads = n_threads;
    sp.n_ctx = n_ctx;
    return transcribe_session_init(out.model, &sp, &out.session);
}

std::vector<float> noise(int n, uint64_t seed, float amplitude) {
    // The samples are drawn between -amplitude and amplitude by the testkit's seeded generator.
    return transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
}

} // namespace voxtral_test
