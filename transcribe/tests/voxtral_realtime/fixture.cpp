#include "fixture.h"

#include <filesystem>
#include <fstream>

#include "random_weights.h"
#include "reference.h"

namespace vrt_test {

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "\"";
}

} // namespace

std::string variant_path(const std::string& stem, size_t i) {
    return std::string(VRT_WORK_DIR) + "/" + stem + ".v" + std::to_string(i) + ".gguf";
}

std::string make_model(const std::string& stem, const ModelRecipe& recipe) {
    std::filesystem::create_directories(VRT_WORK_DIR);
    const std::string base = std::string(VRT_WORK_DIR) + "/" + stem;
    std::vector<std::string> args = {"--out", base + ".gguf", "--seed", std::to_string(recipe.seed)};
    if (recipe.f16) args.push_back("--f16");
    if (recipe.end_like >= 0) args.insert(args.end(), {"--end-like", std::to_string(recipe.end_like)});
    for (const auto& s : recipe.sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    if (!recipe.variants.empty()) {
        std::ofstream v(base + ".variants.json");
        v << "[";
        for (size_t i = 0; i < recipe.variants.size(); ++i) {
            v << (i ? ", " : "") << "[" << json_string(variant_path(stem, i)) << ", [";
            for (size_t j = 0; j < recipe.variants[i].size(); ++j) v << (j ? ", " : "") << json_string(recipe.variants[i][j]);
            v << "]]";
        }
        v << "]";
        args.push_back("--variants");
        args.push_back(base + ".variants.json");
    }
    if (transcribe::testkit::run_reference(VRT_TOOL, args) != 0) return {};
    return base + ".gguf";
}

Loaded::~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
}

transcribe_status load(const std::string& path, Loaded& out, int kv_type, int n_threads) {
    transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &out.model);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.kv_type = kv_type;
    sp.n_threads = n_threads;
    return transcribe_session_init(out.model, &sp, &out.session);
}

std::vector<float> noise(int n, uint64_t seed, float amplitude) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
}

} // namespace vrt_test
