/*
 * Builds the tiny cohere_asr models the tests load, plus helpers around them. Model files are
 * written by COHERE_TOOL through the testkit, and the shared set is written only once per process.
 * Test audio is seeded uniform noise in [-0.3, 0.3]. GpuStandIn sets or removes an environment
 * variable and resets the device registry for its lifetime, and run_direct calls the
 * architecture's run slot after clearing the previous result.
 */
#include "cohere_fixture.h"

#include <cstdlib>

#include "api/model.h"
#include "backend/device_registry.h"
#include "arch/arch.h"
#include "random_weights.h"
#include "scratch_dir.h"

namespace cohere_test {

std::string make_model(const std::string& stem, const std::vector<std::string>& args,
                       const std::vector<std::vector<std::string>>& variants) {
    return transcribe::testkit::write_tiny_model(COHERE_TOOL, transcribe::testkit::scratch_dir() + "/cohere", stem, args,
                                                 variants);
}

// Joins the ids with commas, so {12, 13} gives {"--plant", "12,13"}; an empty list gives an empty
// second argument.
std::vector<std::string> plant(const std::vector<int32_t>& ids) {
    std::string list;
    for (int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return {"--plant", list};
}

// Every path is built on the first call. Index 0 is the unplanted model and index i+1 is variant
// i, which matches the order of the Tiny enumerators from random to short_enc.
const std::string& tiny(Tiny which) {
    static const std::vector<std::string> paths = [] {
        auto ids = [](const std::vector<int32_t>& v) {
            std::string s = "plant:";
            for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
            return s;
        };
        const std::string sentence = ids({k_hel, k_lo, k_world, k_bang, k_eos});
        const std::vector<std::vector<std::string>> variants = {
            {sentence},
            {ids({k_eos})},
            {ids({k_the})},
            {ids({k_the, k_a, k_dog, k_s, k_run, k_ing, k_hel, k_lo, k_world, k_bang, 22, 23})},
            {sentence, "general.languages=[\"en\"]"},
            {sentence, "stt.cohere.encoder.pos_emb_max_len=15"},
        };
        std::vector<std::string> out = {make_model("shared", {}, variants)};
        // A failed write leaves every entry empty, so each Tiny value then yields an empty path.
        for (size_t i = 0; i < variants.size(); ++i)
            out.push_back(out[0].empty() ? std::string() : transcribe::testkit::tiny_variant_path(out[0], i));
        return out;
    }();
    return paths[size_t(which)];
}

std::vector<float> noise(int n, uint64_t seed) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -0.3f, 0.3f);
}

GpuStandIn::GpuStandIn(const char* kind) {
    if (kind)
        ::setenv("TRANSCRIBE_TEST_CPU_AS_GPU", kind, 1);
    else
        ::unsetenv("TRANSCRIBE_TEST_CPU_AS_GPU");
    // The registry is reset after each change of the variable, both here and in the destructor.
    transcribe::set_device_registry(nullptr);
}

GpuStandIn::~GpuStandIn() {
    ::unsetenv("TRANSCRIBE_TEST_CPU_AS_GPU");
    transcribe::set_device_registry(nullptr);
}

transcribe_status run_direct(transcribe::testkit::TinySession& t, const std::vector<float>& audio, const char* language) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    // transcribe_run is bypassed, so the previous result and the three stop flags are cleared here
    // before the slot runs.
    t.session->clear_result();
    t.session->truncated = t.session->repetition_stopped = t.session->aborted = false;
    return t.model->arch->run(t.session, audio.data(), int(audio.size()), &p);
}

} // namespace cohere_test
