// Loading sensevoice files: what a file must get right, defaults, and sessions.
#include <gtest/gtest.h>

#include <iterator>

#include "arch/arch.h"
#include "arch/sensevoice/sensevoice_model.h"
#include "log_capture.h"
#include "mutation_run.h"
#include "sensevoice_fixture.h"

namespace {

using namespace sensevoice_test;

// Every case is a single-change variant of one base file. Each load must fail with a GGUF load
// error, leave the model pointer null, and log the given line.
TEST(SenseVoiceLoad, RefusesBrokenFiles) {
    struct Case {
        const char* change;
        const char* line;
    };
    // Two worked limits: d_input must equal num_mels × lfr_m, which is 8 × 3 = 24, so 25 is
    // refused. woitn=16 falls outside the 16-row prefix embedding, whose rows are 0 to 15.
    const Case cases[] = {
        {"stt.sensevoice.encoder.n_blocks=1", "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2"},
        {"stt.sensevoice.encoder.kernel_size=4", "d_ff=32 kernel=4 \xE2\x80\x94 kernel must be positive and odd)"},
        {"stt.sensevoice.encoder.kernel_size=0", "kernel=0 \xE2\x80\x94"},
        {"stt.sensevoice.encoder.n_heads=3", "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {"stt.frontend.hop_length=0", "sensevoice: frontend dimensions must be positive"},
        {"stt.frontend.lfr_n=0", "sensevoice: frontend dimensions must be positive"},
        {"stt.frontend.sample_rate=8000", "sensevoice: frontend sample_rate 8000 is not 16000"},
        {"stt.sensevoice.encoder.d_input=25",
         "sensevoice: encoder d_input (25) must equal num_mels (8) \xC3\x97 lfr_m (3) = 24"},
        {"stt.sensevoice.special.woitn=16",
         "sensevoice: stt.sensevoice.special.woitn=16 is outside the 16-row prefix embedding"},
        {"stt.sensevoice.encoder.attention_type=\"full\"",
         "sensevoice: unsupported attention type \"full\" (only \"sanm\" is implemented)"},
        {"stt.frontend.type=\"mel\"", "sensevoice: unsupported frontend type \"mel\""},
        {"stt.frontend.window=\"hann\"", "sensevoice: unsupported frontend window \"hann\""},
        {"stt.frontend.normalize=\"none\"", "sensevoice: unsupported frontend normalize \"none\""},
        {"stt.frontend.fbank_style=\"x\"", "sensevoice: unsupported fbank_style \"x\""},
        {"stt.sensevoice.special.lang_en=null", "stt.sensevoice.special.lang_en"},
        {"stt.sensevoice.encoder.d_model=2147483648", "stt.sensevoice.encoder.d_model"},
        {"stt.sensevoice.encoder.tp_blocks=5000000",
         "sensevoice: \"stt.sensevoice.encoder.tp_blocks\" (5000000) must be at least 0 and at most the file's"},
        {"stt.frontend.dither=\"x\"", "stt.frontend.dither"},
        {"stt.frontend.snip_edges=3", "stt.frontend.snip_edges"},
        {"tensor:enc.embed.weight=[15, 24]", "tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
        {"tensor:ctc.head.weight=[36, 16]", "tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=35, got 36"},
        {"tensor:enc.tp_encoders.1.attn.fsmn.weight=null", "missing tensor \"enc.tp_encoders.1.attn.fsmn.weight\""},
        {"tensor:enc.encoders.0.norm_attn.weight@f16=[16]", "tensor \"enc.encoders.0.norm_attn.weight\" type mismatch"},
        {"tensor:frontend.cmvn.scale=[23]", "tensor \"frontend.cmvn.scale\" shape mismatch"},
    };
    ModelRecipe recipe;
    // Variants are pushed in the same order as the cases, so variant i carries cases[i].change.
    for (const Case& c : cases) recipe.variants.push_back({c.change});
    const std::string path = make_model("refuse", recipe);
    ASSERT_FALSE(path.empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A fresh capture on each pass means a matched line must come from this load and not from
        // an earlier one.
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(variant_path(path, i).c_str(), nullptr, &m),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].change;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(cases[i].line)) << cases[i].change << "\n" << log.all();
    }
}

// When the optional keys are removed, normalize_before, upscale_samples and snip_edges all default
// to true. Setting tp_blocks to 0 makes the removed tp tensor irrelevant, and the tp weights stay
// empty.
TEST(SenseVoiceLoad, DefaultsCapabilitiesAndOptionalKeys) {
    ModelRecipe recipe;
    recipe.sets = {"stt.sensevoice.encoder.normalize_before=null", "stt.frontend.upscale_samples=null",
                 "stt.frontend.snip_edges=null", "stt.sensevoice.encoder.tp_blocks=0"};
    recipe.tensors = {"enc.tp_encoders.0.norm_attn.weight=null"}; // ignored: the file has no tp stack
    const std::string path = make_model("defaults", recipe);
    ASSERT_FALSE(path.empty());
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    const auto* sv = dynamic_cast<const transcribe::sensevoice::SenseVoiceModel*>(m.model);
    ASSERT_NE(sv, nullptr);
    EXPECT_EQ(sv->variant, "sensevoice-small");
    EXPECT_TRUE(sv->hparams.encoder.normalize_before);
    EXPECT_TRUE(sv->hparams.frontend.upscale_samples);
    EXPECT_TRUE(sv->hparams.frontend.snip_edges);
    EXPECT_TRUE(sv->weights.encoder.tp.empty());
    // 35 is the row count that ctc.head.weight is checked against in the refusal cases.
    EXPECT_EQ(sv->hparams.vocab_size, 35);
    EXPECT_TRUE(transcribe_model_supports(m.model, TRANSCRIBE_FEATURE_ITN));
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // The reported capabilities are 16 kHz input up to 30 s, no timestamps, no translation, and
    // five languages.
    EXPECT_EQ(caps.max_audio_ms, 30000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.n_languages, 5);
}

// A model whose arch points to whisper is refused by the sensevoice init_context with an
// invalid-argument status, and no session is created.
TEST(SenseVoiceLoad, SessionsOnlyOnTheFamilysOwnModels) {
    transcribe_model other;
    other.arch = &transcribe::whisper::arch;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session* s = nullptr;
    EXPECT_EQ(transcribe::sensevoice::init_context(&other, &sp, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
}

} // namespace

namespace {

// Runs 200 mutated copies of one base file from a fixed seed, so failures can be reproduced, and
// feeds 8000 noise samples to each file that loads. The mismatch count must be zero, and at least
// one mutant must still load.
TEST(SenseVoiceLoad, MutatedFilesNeverCrash) {
    const std::string path = sensevoice_test::make_model("mutation_seed", sensevoice_test::ModelRecipe{});
    ASSERT_FALSE(path.empty());
    // Clears the log callback before the many loads.
    transcribe_log_set(nullptr, nullptr);
    const auto r = transcribe::testkit::run_seeded_mutations(path, 200, 20261213, sensevoice_test::noise(8000, 1));
    EXPECT_EQ(r.mismatched, 0);
    EXPECT_GT(r.loaded, 0);
}

} // namespace
