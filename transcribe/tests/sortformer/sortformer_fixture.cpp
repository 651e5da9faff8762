#include "sortformer_fixture.h"

#include <filesystem>
#include <fstream>

#include "random_weights.h"
#include "reference.h"

namespace sortformer_test {

std::string work_dir() { return SORTFORMER_WORK_DIR; }

std::string make_model(const std::string& stem, const Args& args) {
    std::filesystem::create_directories(work_dir());
    const std::string path = work_dir() + "/" + stem + ".gguf";
    Args all = {"--out", path};
    all.insert(all.end(), args.begin(), args.end());
    return transcribe::testkit::run_reference(SORTFORMER_TOOL, all) == 0 ? path : std::string();
}

std::vector<std::string> make_models(const std::string& stem, const Args& base, const std::vector<Args>& variants) {
    std::filesystem::create_directories(work_dir());
    const std::string list = work_dir() + "/" + stem + ".variants.json";
    std::vector<std::string> paths;
    {
        std::ofstream v(list);
        v << "[";
        for (size_t i = 0; i < variants.size(); ++i) {
            paths.push_back(work_dir() + "/" + stem + ".v" + std::to_string(i) + ".gguf");
            v << (i ? ", " : "") << "[\"" << paths.back() << "\", [";
            for (size_t j = 0; j < variants[i].size(); ++j) {
                v << (j ? ", " : "") << "\"";
                for (char c : variants[i][j]) v << (c == '"' || c == '\\' ? "\\" : "") << c;
                v << "\"";
            }
            v << "]]";
        }
        v << "]";
    }
    Args args = base;
    args.push_back("--variants");
    args.push_back(list);
    if (make_model(stem, args).empty()) return {};
    return paths;
}

transcribe_model* load(const std::string& path, transcribe_status* status) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &p, &m);
    if (status) *status = st;
    return m;
}

Loaded::Loaded(const std::string& path, int n_threads) : m(load(path)) {
    if (m == nullptr) return;
    s = m->arch->diarize_ops->diarize_new_session();
    s->model = m;
    s->n_threads = n_threads;
}

Loaded::~Loaded() {
    delete s;
    transcribe_model_free(m);
}

transcribe_status Loaded::run(const std::vector<float>& audio, transcribe::DiarizeProbs& out, int32_t preset) {
    transcribe::sortformer::transcribe_sortformer_diarize_ext ext{};
    ext.struct_size = sizeof(ext);
    ext.kind = transcribe::sortformer::k_diarize_ext_kind;
    ext.preset = preset;
    transcribe_diarize_params p{sizeof(p), preset >= 0 ? &ext : nullptr};
    return m->arch->diarize_ops->diarize_run(s, audio.data(), int(audio.size()), &p, out);
}

std::vector<float> noise(size_t n, uint64_t seed, float amplitude) {
    return transcribe::testkit::random_uniform(n, seed, -amplitude, amplitude);
}

} // namespace sortformer_test
