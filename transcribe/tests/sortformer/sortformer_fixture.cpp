/*
 * Builds tiny diarization models with the family's tool, loads them on the CPU backend and pairs
 * each model with one diarization session so tests can feed audio and read speaker probabilities.
 * make_model and make_models write model files under the work directory, and load turns a path
 * into a model. Loaded owns the model and its session and frees both in its destructor. run packs
 * an optional preset into the diarize parameters and calls the family's diarize_run with the
 * session and audio.
 */
#include "sortformer_fixture.h"

#include "random_weights.h"
#include "tiny_model.h"

namespace sortformer_test {

std::string work_dir() { return SORTFORMER_WORK_DIR; }

std::string make_model(const std::string& stem, const Args& args) {
    return transcribe::testkit::write_tiny_model(SORTFORMER_TOOL, work_dir(), stem, args);
}

std::vector<std::string> make_models(const std::string& stem, const Args& base, const std::vector<Args>& variants) {
    // One tool process writes every variant. An empty return means it failed, so no paths are
    // reported. Otherwise each variant's path is rebuilt from its index, in the same order as
    // variants.
    if (transcribe::testkit::write_tiny_model(SORTFORMER_TOOL, work_dir(), stem, base, variants).empty()) return {};
    std::vector<std::string> paths;
    for (size_t i = 0; i < variants.size(); ++i) paths.push_back(transcribe::testkit::tiny_variant_path(work_dir(), stem, i));
    return paths;
}

transcribe_model* load(const std::string& path, transcribe_status* status) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    // m starts null, so the return value is null unless the loader stores a model. The status is
    // written only when the caller passes somewhere to put it.
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &p, &m);
    if (status) *status = st;
    return m;
}

Loaded::Loaded(const std::string& path, int n_threads) : m(load(path)) {
    // If the load fails, s stays null and m is null, so run must not be called on such an object
    // and tests should check m first.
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
    // A negative preset sends no extension at all. A preset of zero or more attaches ext, tagged
    // with its own size and kind so the receiver can identify it.
    transcribe_diarize_params p{sizeof(p), preset >= 0 ? &ext : nullptr};
    return m->arch->diarize_ops->diarize_run(s, audio.data(), int(audio.size()), &p, out);
}

std::vector<float> noise(size_t n, uint64_t seed, float amplitude) {
    return transcribe::testkit::random_uniform(n, seed, -amplitude, amplitude);
}

} // namespace sortformer_test
