#include "sensevoice_fixture.h"

#include <filesystem>
#include <fstream>

#include "random_weights.h"
#include "reference.h"

namespace sensevoice_test {

std::string make_model(const std::string& stem, const ModelSpec& spec) {
    namespace fs = std::filesystem;
    fs::create_directories(SENSEVOICE_WORK_DIR);
    const std::string base = std::string(SENSEVOICE_WORK_DIR) + "/" + stem;
    std::vector<std::string> args = {"--out", base + ".gguf", "--dims", spec.dims, "--seed", std::to_string(spec.seed)};
    if (spec.f16) args.push_back("--f16");
    if (spec.plant_token >= 0) {
        args.push_back("--plant-token");
        args.push_back(std::to_string(spec.plant_token));
    }
    for (const auto& s : spec.sets) args.insert(args.end(), {"--set", s});
    for (const auto& t : spec.tensors) args.insert(args.end(), {"--tensor", t});
    if (!spec.variants.empty()) {
        std::ofstream v(base + ".variants.json");
        v << "[";
        for (size_t i = 0; i < spec.variants.size(); ++i) {
            v << (i ? ", " : "") << "[\"" << variant_path(base + ".gguf", i) << "\", [";
            for (size_t j = 0; j < spec.variants[i].size(); ++j) {
                v << (j ? ", " : "") << "\"";
                for (char c : spec.variants[i][j]) v << (c == '"' || c == '\\' ? "\\" : "") << c;
                v << "\"";
            }
            v << "]]";
        }
        v << "]";
        args.insert(args.end(), {"--variants", base + ".variants.json"});
    }
    if (transcribe::testkit::run_reference(SENSEVOICE_TOOL, args) != 0) return {};
    return base + ".gguf";
}

std::string variant_path(const std::string& model, size_t index) {
    return model.substr(0, model.size() - 5) + ".v" + std::to_string(index) + ".gguf";
}

Loaded::~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
}

transcribe_status load(const std::string& path, Loaded& out, int n_threads) {
    transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &out.model);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    return transcribe_session_init(out.model, &sp, &out.session);
}

std::vector<float> noise(int n, uint64_t seed, float amplitude) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
}

} // namespace sensevoice_test
