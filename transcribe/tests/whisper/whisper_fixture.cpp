/*
 * Builds tiny whisper model files for tests by turning a ModelRecipe into command-line arguments
 * for the reference tool, first writing any plan and variant lists to JSON files beside the model.
 * make_model fills in paths only when the tool exits with zero, so callers check for an empty gguf
 * path. plan formats the JSON that goes into plan_json, while load and noise pass through to the
 * shared session and random-input helpers.
 */
#include "whisper_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "random_weights.h"
#include "reference.h"
#include "scratch_dir.h"

namespace whisper_test {

ModelFiles make_model(const std::string& stem, const ModelRecipe& recipe) {
    ModelFiles f;
    const std::string base = transcribe::testkit::scratch_dir() + "/" + stem;
    std::vector<std::string> args = {"--out", base + ".gguf", "--dims", recipe.dims, "--seed", std::to_string(recipe.seed)};
    if (recipe.short_window) args.push_back("--short-window");
    if (recipe.f16) args.push_back("--f16");
    if (!recipe.say.empty()) {
        args.push_back("--say");
        args.push_back(recipe.say);
    }
    args.push_back("--text-ctx");
    args.push_back(std::to_string(recipe.text_ctx));
    if (recipe.with_bin) {
        args.push_back("--bin");
        args.push_back(base + ".bin");
    }
    if (!recipe.plan_json.empty()) {
        // The plan is written to a file next to the model because the tool is given a path, not
        // the JSON text.
        std::ofstream(base + ".plan.json") << recipe.plan_json;
        args.push_back("--plant");
        args.push_back(base + ".plan.json");
    }
    for (const auto& s : recipe.sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    if (!recipe.variants.empty()) {
        std::ofstream v(base + ".variants.json");
        v << "[";
        for (size_t i = 0; i < recipe.variants.size(); ++i) {
            // Each entry is [path, [changes]], so with base "x" the first variant is written as
            // ["x.v0.gguf", [...]].
            v << (i ? ", " : "") << "[\"" << base << ".v" << i << ".gguf\", [";
            for (size_t j = 0; j < recipe.variants[i].size(); ++j) {
                v << (j ? ", " : "") << "\"";
                // Only quotes and backslashes are escaped, which keeps each change a valid JSON
                // string.
                for (char c : recipe.variants[i][j]) v << (c == '"' || c == '\\' ? "\\" : "") << c;
                v << "\"";
            }
            v << "]]";
        }
        v << "]";
        args.push_back("--variants");
        args.push_back(base + ".variants.json");
    }
    // Any nonzero exit leaves both paths empty.
    if (transcribe::testkit::run_reference(WHISPER_TOOL, args) != 0) return f;
    f.gguf = base + ".gguf";
    if (recipe.with_bin) f.bin = base + ".bin";
    return f;
}

std::string plan(const std::map<int, int>& targets, int default_token, double gain, double scale) {
    std::ostringstream o;
    o << "{\"scale\": " << scale << ", \"gain\": " << gain << ", \"default\": " << default_token << ", \"targets\": {";
    bool first = true;
    // std::map yields positions in ascending order, so plan({{0, 5}}, 7) gives {"scale": 8,
    // "gain": 4, "default": 7, "targets": {"0": 5}}.
    for (const auto& [p, t] : targets) {
        o << (first ? "" : ", ") << "\"" << p << "\": " << t;
        first = false;
    }
    o << "}}";
    return o.str();
}

transcribe_status load(const std::string& path, Loaded& out, int kv_type, int n_threads) {
    // The arguments are reordered here: n_threads goes second and kv_type last.
    return out.load(path, n_threads, 0, kv_type);
}

std::vector<float> noise(int n, uint64_t seed, float amplitude) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
}

} // namespace whisper_test
