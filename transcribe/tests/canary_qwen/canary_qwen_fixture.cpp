/*
 * Builds tiny canary_qwen model files for tests by passing arguments to the reference tool, and
 * loads them into a model and a session. Every file sits in the scratch directory under a caller's
 * stem. Plan and variant lists are written as JSON side files next to the main file and passed to
 * the tool by path. Each variant lands at the path variant_path gives for its index, so a caller
 * must reuse the same stem and index to find it. Loaded frees its session before its model.
 */
#include "canary_qwen_fixture.h"

#include <fstream>

#include "reference.h"
#include "scratch_dir.h"

namespace canary_qwen_test {
namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // Escapes only double quotes and backslashes; every other character is copied unchanged.
    for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

std::string base_path(const std::string& stem) { return transcribe::testkit::scratch_dir() + "/" + stem; }

} // namespace

// The tool writes variant i at this path, since make_model names the same path for it in the
// variants list.
std::string variant_path(const std::string& stem, size_t i) {
    return base_path(stem) + ".v" + std::to_string(i) + ".gguf";
}

std::string make_model(const std::string& stem, const ModelRecipe& recipe) {
    const std::string base = base_path(stem);
    std::vector<std::string> args = {"--out", base + ".gguf", "--seed", std::to_string(recipe.seed), "--matrix",
                                     recipe.matrix};
    // An empty plan sends no --plant flag at all, so the tool's random decoder is kept.
    if (!recipe.plan_json.empty()) {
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
            // Each entry pairs an output path with its changes. For example, stem "s" with
            // variants {{"a=1"}} writes [["<scratch>/s.v0.gguf", ["a=1"]]].
            v << (i ? ", " : "") << "[" << json_string(variant_path(stem, i)) << ", [";
            for (size_t j = 0; j < recipe.variants[i].size(); ++j) v << (j ? ", " : "") << json_string(recipe.variants[i][j]);
            v << "]]";
        }
        v << "]";
        args.push_back("--variants");
        args.push_back(base + ".variants.json");
    }
    // Any nonzero exit of the tool gives an empty path, which callers test with empty().
    if (transcribe::testkit::run_reference(CANARY_QWEN_TOOL, args) != 0) return {};
    return base + ".gguf";
}

std::string plan(const std::vector<int32_t>& ring, bool loop) {
    std::string o = std::string("{\"then\": \"") + (loop ? "loop" : "eos") + "\", \"ring\": [";
    // For example, ring {1, 2} with loop false gives {"then": "eos", "ring": [1, 2]}.
    for (size_t i = 0; i < ring.size(); ++i) o += (i ? ", " : "") + std::to_string(ring[i]);
    return o + "]}";
}

Loaded::~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// Returns the model load's status at once if it fails, so no session is made; otherwise returns
// the session status unchanged. The zero defaults for kv_type and n_ctx are copied into the
// parameters unchanged.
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

} // namespace canary_qwen_test
