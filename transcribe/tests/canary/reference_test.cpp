// The encoder stage by stage and the decoder at the prompt and at every step, against a
// PyTorch reference written from the model description, computed in the same run from each
// run's own dumps (one reference process checks every case).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "arch/canary/prompt.h"
#include "debug/debug_dump.h"
#include "canary_fixture.h"
#include "random_weights.h"
#include "reference.h"
#include "scoped_env.h"

namespace {

using namespace canary_test;

// One reference configuration: the model generator's arguments, cache type, whether flash
// attention is allowed, and the tolerance the reference script applies.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int kv_type; // 1 F32 attention and cache, 0 the weights' choice
    bool flash;
    // Relative to each stage's scale; the subsampling's products take F16 patches.
    double tolerance;
};

// Writes one id per line; the manifest gives the script these file paths.
template <class Ids> void write_ids(const std::string& path, const Ids& ids) {
    std::ofstream out(path);
    for (auto id : ids) out << id << "\n";
}

// Each case builds a model and runs it once with dumps named under "<case>.". It then records the
// prompt and the produced tokens in a JSON manifest, and a single reference process checks every
// case from that manifest.
TEST(CanaryReference, EncoderAndDecoderMatch) {
    ASSERT_TRUE(transcribe::debug::init());
    const std::vector<Case> cases = {
        {"f32", {"--seed", "21"}, TRANSCRIBE_KV_F32, true, 2e-3},
        {"f32_noflash", {"--seed", "22", "--format", "canary"}, TRANSCRIBE_KV_F32, false, 2e-3},
        {"noproj", {"--seed", "23", "--no-proj"}, TRANSCRIBE_KV_F32, true, 2e-3},
        {"f16", {"--seed", "24", "--matrix", "f16"}, TRANSCRIBE_KV_AUTO, true, 4e-2},
    };
    std::filesystem::create_directories(CANARY_WORK_DIR);
    std::filesystem::create_directories(CANARY_DUMP_DIR);
    const std::string manifest = std::string(CANARY_WORK_DIR) + "/reference_cases.json";
    std::ofstream list(manifest);
    list << "[";
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string model = make_model(std::string("ref_") + c.name, c.args);
        ASSERT_FALSE(model.empty());
        // TRANSCRIBE_NO_FLASH is set to 1 only for the non-flash case. A null value leaves it
        // unset, and the guard holds for the rest of the loop body.
        transcribe::testkit::ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.flash ? nullptr : "1");
        transcribe::testkit::TinySession t;
        ASSERT_EQ(t.load(model, 1, 0, c.kv_type), TRANSCRIBE_STATUS_OK);
        // Seed 100 + i gives each case its own audio.
        const std::vector<float> audio = transcribe::testkit::random_uniform(12000, 100 + i, -0.3f, 0.3f);
        const std::string prefix = std::string(c.name) + ".";
        // The name prefix keeps each case's dumps apart in the shared dump directory. It is popped
        // right after the run, so later dumps are not renamed.
        transcribe::debug::push_name_prefix(prefix.c_str());
        const transcribe_status st = transcribe_run(t.session, audio.data(), int(audio.size()), nullptr);
        transcribe::debug::pop_name_prefix();
        // A random model may stop on budget or repetition rather than an end token, and such runs
        // are still compared.
        ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                    st == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
            << st;
        const auto& m = *static_cast<const transcribe::canary::CanaryModel*>(t.model);
        const auto& s = *static_cast<const transcribe::canary::CanarySession*>(t.session);
        transcribe::canary::Request r;
        // Null parameters rebuild the same default prompt the run used, since the run was also
        // given null parameters.
        ASSERT_EQ(transcribe::canary::resolve_request(m.hparams, nullptr, false, r), TRANSCRIBE_STATUS_OK);
        const std::string base = std::string(CANARY_WORK_DIR) + "/" + c.name;
        write_ids(base + ".prompt.txt", transcribe::canary::build_prompt(m, r, {}));
        write_ids(base + ".tokens.txt", s.last_tokens);
        list << (i ? ",\n" : "") << "{\"name\": \"" << c.name << "\", \"model\": \"" << model
             << "\", \"tolerance\": " << c.tolerance << ", \"prompt\": \"" << base << ".prompt.txt\", \"tokens\": \""
             << base << ".tokens.txt\", \"eos\": " << (st == TRANSCRIBE_STATUS_OK ? m.hparams.eos_token_id : -1) << "}";
    }
    list << "]";
    list.close();
    EXPECT_EQ(transcribe::testkit::run_reference(std::string(CANARY_TEST_DIR) + "/reference_canary.py",
                                                 {manifest, CANARY_DUMP_DIR}),
              0);
}

} // namespace
