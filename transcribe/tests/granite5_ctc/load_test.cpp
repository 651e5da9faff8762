// Loading granite_speech5_ctc files: defaults and capabilities, and one table of refused files.
#include <gtest/gtest.h>

#include <cmath>

#include "api/model.h"
#include "arch/granite5_ctc/granite5_model.h"
#include "fixture.h"
#include "log_capture.h"
#include "mutation_run.h"

namespace {

using namespace g5_test;
using transcribe::testkit::LogCapture;
namespace g5 = transcribe::granite5_ctc;

// Prefix for edits that set an encoder key. Edits take the form "op:key=type:value", where the op
// is set, remove, drop, retype or reshape.
const std::string E = "set:stt.granite5_ctc.encoder.";

// Casts the public handle to this family's model to read the loaded hyperparameters. It is only
// meaningful for a model that this family's loader produced.
const g5::Granite5CtcHParams& hparams(const transcribe_model* m) {
    return static_cast<const g5::Granite5CtcModel*>(m)->hparams;
}

TEST(Granite5Load, DefaultsAndCapabilities) {
    // The unedited file is checked first. Variants 0-5, in order, remove subsample_layers, set it
    // to [2,0], move self_cond_layer to 3, rename the variant, use a 22050 Hz front end, and store
    // a NaN decibel floor.
    const std::string path = make_model("load_ok", {}, {{"remove:stt.granite5_ctc.encoder.subsample_layers"},
                                                        {E + "subsample_layers=arr_i32:[2,0]"},
                                                        {E + "self_cond_layer=u32:3"},
                                                        {"set:stt.variant=str:g5-custom"},
                                                        {"set:stt.frontend.sample_rate=u32:22050"},
                                                        {"set:stt.frontend.logmel_floor_db=f32:nan"}});
    ASSERT_FALSE(path.empty());
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path), TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(transcribe_model_supports(l.model, 3));
    EXPECT_EQ(l.model->variant, "granite-speech-5.0-470m-turboctc");
    EXPECT_TRUE(hparams(l.model).deltas);

    // These are the expected subsample_layers for variants 0-3. Removing the key leaves an empty
    // list, and [2,0] reads back ordered as {0, 2}. The self_cond_layer edit and the renamed
    // variant keep the tool's default {1}. Only variant 3 reports a non-default variant name.
    const std::vector<std::vector<int32_t>> subsample = {{}, {0, 2}, {1}, {1}};
    const char* variants[] = {"granite-speech-5.0-470m-turboctc", "granite-speech-5.0-470m-turboctc",
                              "granite-speech-5.0-470m-turboctc", "g5-custom"};
    for (size_t i = 0; i < 4; ++i) {
        transcribe::testkit::TinySession v;
        ASSERT_EQ(v.load(variant_path("load_ok", i)), TRANSCRIBE_STATUS_OK) << i;
        EXPECT_EQ(hparams(v.model).subsample_layers, subsample[i]) << i;
        EXPECT_EQ(v.model->variant, variants[i]);
    }

    // Another front-end rate loads: the model still announces 16 kHz, times follow the file's rate.
    transcribe::testkit::TinySession rate;
    ASSERT_EQ(rate.load(variant_path("load_ok", 4)), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_model_get_capabilities(rate.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // At the file's 22050 Hz, 22050 samples are one second, so the single segment ends at 1000 ms.
    // The announced 16000 Hz does not enter into this.
    const std::vector<float> second = audio(22050, 3);
    ASSERT_EQ(transcribe_run(rate.session, second.data(), int(second.size()), nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(rate.session->segments.size(), 1u);
    EXPECT_EQ(rate.session->segments[0].t1_ms, 1000);

    // The decibel floor is kept for the record only: whatever it holds, the file loads and runs.
    transcribe::testkit::TinySession floor;
    ASSERT_EQ(floor.load(variant_path("load_ok", 5)), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(std::isnan(hparams(floor.model).logmel_floor_db));
    const std::vector<float> one = audio(16000, 3);
    EXPECT_EQ(transcribe_run(floor.session, one.data(), int(one.size()), nullptr), TRANSCRIBE_STATUS_OK);
}

TEST(Granite5Load, RefusedFiles) {
    struct Case {
        std::vector<std::string> edits;
        const char* message;
    };
    // Each case's edits become one variant file. The message is matched as a substring of
    // everything logged during that load, so a bare key name is enough where only the key is
    // certain. The blank_id case implies valid ids 0-23. The max_pos_emb case implies a tiny
    // context_size of 4. The deltas case shows the encoder wants 32 inputs, which is 8 mels x 2 x
    // 2 stack when deltas are on.
    const std::vector<Case> cases = {
        {{E + "subsample_layers=arr_str:[\"1\"]"},
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {{E + "subsample_layers=arr_i32:[3]"}, "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
        {{E + "subsample_layers=arr_i32:[-1]"}, "subsample_layers entry -1 out of range"},
        {{"set:stt.frontend.normalize=str:global"}, "unsupported frontend normalize \"global\" (only \"per_utterance\")"},
        {{"set:stt.frontend.window=str:hann"}, "unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {{"set:stt.frontend.mel_norm=str:slaney"}, "unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {{"set:stt.frontend.stack_factor=u32:3"}, "unsupported frontend stack_factor 3 (only 2)"},
        {{"set:stt.frontend.delta_win_length=u32:5"}, "unsupported frontend delta_win_length 5 (only 3;"},
        {{"set:stt.frontend.deltas=bool:false"},
         "frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
        {{E + "conv_kernel_size=u32:4"}, "conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {{E + "context_size=u32:0"}, "context_size must be positive, got 0"},
        {{E + "self_cond_layer=u32:4"}, "self_cond_layer 4 out of range [0, 3]"},
        {{E + "max_pos_emb=u32:2"}, "max_pos_emb (2) is below context_size - 1 (3)"},
        {{"set:stt.frontend.hop_length=u32:0"}, "granite5_ctc: hop_length must be positive, got 0"},
        {{"set:stt.granite5_ctc.blank_id=u32:24"}, "blank_id 24 outside the 24-entry CTC vocabulary"},
        {{"set:stt.frontend.sample_rate=u32:0"}, "sample_rate must be positive"},
        {{E + "head_dim=u32:0"}, "granite5_ctc: encoder sizes must be positive"},
        {{"remove:stt.granite5_ctc.blank_id"}, "stt.granite5_ctc.blank_id"},
        {{"set:stt.frontend.deltas=u32:1"}, "stt.frontend.deltas"},
        {{"drop:frontend.window"}, "granite5_ctc: missing tensor \"frontend.window\""},
        {{"retype:enc.blocks.1.conv.depthwise.weight=bf16"}, "\"enc.blocks.1.conv.depthwise.weight\" type mismatch"},
        {{"drop:enc.blocks.2.conv.bn.running_var"}, "missing tensor \"enc.blocks.2.conv.bn.running_var\""},
        {{E + "n_layers=u32:4000"}, "granite5_ctc: \"stt.granite5_ctc.encoder.n_layers\" (4000) must be at least 1"},
        {{"reshape:enc.blocks.0.attn.rel_pos_emb.weight=16,16"}, "\"enc.blocks.0.attn.rel_pos_emb.weight\" shape mismatch"},
    };
    std::vector<std::vector<std::string>> variants;
    for (const Case& c : cases) variants.push_back(c.edits);
    // All refusal variants are written in one tool run. An empty path means the tool itself
    // failed, so the loop below would test nothing.
    ASSERT_FALSE(make_model("refused", {}, variants).empty());
    for (size_t i = 0; i < cases.size(); ++i) {
        LogCapture log;
        transcribe_model* model = nullptr;
        // Every refused file must fail with the load-error status and leave the output handle
        // null. The first edit is printed so that a failure names its case.
        EXPECT_EQ(transcribe_model_load_file(variant_path("refused", i).c_str(), nullptr, &model),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].edits[0];
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].edits[0] << "\n" << log.all();
        transcribe_model_free(model);
    }
}

// Runs 120 mutations with a fixed seed, so any failure reproduces. The test expects no mismatch to
// be reported and at least one mutated file to still load.
TEST(Granite5Load, SeededMutationsNeverCrash) {
    const std::string path = make_model("mutation_seed");
    ASSERT_FALSE(path.empty());
    transcribe_log_set(nullptr, nullptr);
    const auto r = transcribe::testkit::run_seeded_mutations(path, 120, 20261228, audio(4000, 1));
    EXPECT_EQ(r.mismatched, 0);
    EXPECT_GT(r.loaded, 0);
}

} // namespace
