#include "medasr_fixture.h"

#include <filesystem>
#include <fstream>

#include "random_weights.h"
#include "reference.h"

namespace medasr_test {

std::string variant_path(const std::string& stem, size_t i) {
    return std::string(MEDASR_WORK_DIR) + "/" + stem + ".v" + std::to_string(i) + ".gguf";
}

std::string make_model(const std::string& stem, const std::vector<std::string>& args,
                       const std::vector<std::vector<std::string>>& variants) {
    std::filesystem::create_directories(MEDASR_WORK_DIR);
    const std::string out = std::string(MEDASR_WORK_DIR) + "/" + stem + ".gguf";
    std::vector<std::string> argv = {"--out", out};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!variants.empty()) {
        const std::string list = std::string(MEDASR_WORK_DIR) + "/" + stem + ".variants.json";
        std::ofstream v(list);
        v << "[";
        for (size_t i = 0; i < variants.size(); ++i) {
            v << (i ? ", " : "") << "[\"" << variant_path(stem, i) << "\", [";
            for (size_t j = 0; j < variants[i].size(); ++j) {
                v << (j ? ", " : "") << "\"";
                for (char c : variants[i][j]) v << (c == '"' || c == '\\' ? "\\" : "") << c;
                v << "\"";
            }
            v << "]]";
        }
        v << "]";
        argv.push_back("--variants");
        argv.push_back(list);
    }
    return transcribe::testkit::run_reference(MEDASR_TOOL, argv) == 0 ? out : std::string();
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

std::vector<float> audio(int n, unsigned seed, float amplitude) {
    std::vector<float> a = transcribe::testkit::random_uniform(size_t(n), seed, -amplitude, amplitude);
    return a;
}

} // namespace medasr_test
