#pragma once
// The seeded-mutation run of a family's loader: every mutated file must be refused or loaded,
// and every loaded one must run (with any status) without crashing, aborting or hanging.
// Header-only: the test binary links the library.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "byte_mutation.h"
#include "transcribe.h"

namespace transcribe::testkit {

struct MutationRunResult {
    int loaded = 0;
    int mismatched = 0; // a status that disagrees with the model pointer
};

inline MutationRunResult run_seeded_mutations(const std::string& model_path, int runs, uint32_t seed,
                                              const std::vector<float>& audio) {
    MutationRunResult r;
    std::ifstream in(model_path, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = temp_path("mutated.gguf");
    std::mt19937 rng(seed);
    for (int i = 0; i < runs; ++i) {
        std::string bytes = original;
        mutate_bytes(bytes, rng);
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        transcribe_model* model = nullptr;
        const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
        if ((st == TRANSCRIBE_STATUS_OK) != (model != nullptr)) ++r.mismatched;
        if (model == nullptr) continue;
        ++r.loaded;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_session* session = nullptr;
        if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_STATUS_OK)
            transcribe_run(session, audio.data(), int(audio.size()), nullptr);
        transcribe_session_free(session);
        transcribe_model_free(model);
    }
    std::remove(path.c_str());
    return r;
}

} // namespace transcribe::testkit
