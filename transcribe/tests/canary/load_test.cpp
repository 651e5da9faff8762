// Loading canary models: the refusal table over broken files, what a good file yields
// (capabilities, features, limits, special and language tokens, sub-vocabularies, decoder
// profile), sessions, and the seeded-mutation run of the loader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/canary_model.h"
#include "canary_fixture.h"
#include "gguf_mutations.h"
#include "log_capture.h"
#include "mutation_run.h"
#include "random_weights.h"
#include "scoped_env.h"

namespace {

using namespace canary_test;
using transcribe::canary::CanaryModel;
using transcribe::canary::CanarySession;
using transcribe::testkit::TinySession;

// The cast assumes the session holds a canary model; every test here loads files written by the
// canary tool.
const CanaryModel& model_of(const TinySession& t) { return *static_cast<const CanaryModel*>(t.model); }

// change uses the tool's edit syntax. From the expected messages: key=value sets a KV, key=null
// removes it, -tensor:name drops a tensor and ~tensor:name makes its shape mismatch.
struct Refusal {
    const char* change;
    const char* message; // a part of the logged line
};

TEST(CanaryLoad, RefusesBrokenFiles) {
    // cases[i] becomes variant i, so the order of this table matches the variant files.
    const Refusal cases[] = {
        {"stt.canary.encoder.n_layers=null", "canary: required KV \"stt.canary.encoder.n_layers\" missing or wrong type"},
        {"stt.canary.encoder.use_bias=1", "stt.canary.encoder.use_bias"},
        {"stt.canary.tokenizer.prompt_format=null",
         "canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
        {"stt.canary.encoder.n_heads=3", "canary: encoder d_model (32) not divisible by n_heads (3)"},
        // Layer counts are held to the file's tensors before any per-layer array is made.
        {"stt.canary.encoder.n_layers=5000000",
         "canary: \"stt.canary.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
        {"stt.canary.encoder.n_layers=0", "canary: \"stt.canary.encoder.n_layers\" (0) must be at least 1"},
        {"stt.canary.decoder.n_layers=5000000", "canary: \"stt.canary.decoder.n_layers\" (5000000) must be at least 1"},
        {"stt.canary.encoder.subsampling_factor=4",
         "canary: \"stt.canary.encoder.subsampling_factor\" (4) must be in [8, 8]"},
        {"stt.canary.encoder.conv_kernel=4", "canary: encoder conv_kernel (4) does not fit its padding (2)"},
        {"stt.canary.decoder.n_heads=5", "canary: decoder d_model (48) not divisible by n_heads (5)"},
        {"stt.canary.decoder.max_position=0", "canary: decoder hparams must be positive"},
        {"stt.canary.decoder.activation=\"gelu\"",
         "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        {"stt.canary.tokenizer.prompt_format=\"canary3\"",
         "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
        {"stt.frontend.window=\"hamming\"", "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
        {"stt.frontend.pad_mode=\"edge\"", "canary: unsupported frontend pad_mode \"edge\""},
        {"stt.frontend.n_fft=400", "canary: frontend n_fft (400) must be a power of 2"},
        // Front-end sizes the mel front end would divide by or window past.
        {"stt.frontend.hop_length=0", "canary: frontend dimensions must be positive"},
        {"stt.frontend.win_length=1024", "canary: frontend win_length (1024) > n_fft (512)"},
        {"stt.frontend.f_max=0.0", "canary: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
        {"stt.frontend.sample_rate=8000", "canary: front-end sample rate 8000 is not 16000"},
        // Without a projection the cross-attention would read encoder rows as decoder rows.
        {"stt.canary.decoder.encoder_decoder_proj=false",
         "canary: encoder d_model (32) differs from decoder d_model (48) and the file has no encoder-decoder "
         "projection"},
        {"stt.canary.special.startoftranscript_id=null",
         "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
        {"stt.canary.special.pad_id=\"x\"", "canary: special-token KV stt.canary.special.pad_id has wrong type"},
        {"stt.canary.special.pnc_id=1.5", "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
        {"stt.canary.special.lang.de_id=\"x\"", "canary: stt.canary.special.lang.de_id wrong type"},
        // Ids from the file index the embedding: each must name one of its rows.
        {"stt.canary.special.nospeech_id=96", "canary: special token nospeech id 96 outside the vocabulary (96)"},
        {"stt.canary.special.endoftext_id=-3", "canary: special token endoftext id -3 outside the vocabulary (96)"},
        {"stt.canary.special.pad_id=-1", "canary: required special token ids must not be negative"},
        {"stt.canary.special.lang.fr_id=500", "canary: language fr token id 500 outside the vocabulary (96)"},
        {"stt.canary.decoder.vocab_size=97", "canary: tokenizer vocab (96) != stt.canary.decoder.vocab_size (97)"},
        {"-tensor:enc.proj.bias", "canary: missing tensor \"enc.proj.bias\""},
        {"-tensor:dec.embed.token.weight", "canary: missing tensor \"dec.embed.token.weight\""},
        {"~tensor:dec.embed.token.weight", "canary: dec.embed.token.weight shape [48,97] expected [48,96]"},
        {"~tensor:dec.layer.1.ffn.up.weight", "canary: tensor \"dec.layer.1.ffn.up.weight\" shape mismatch"},
        {"-tensor:dec.head.bias", "canary: missing tensor \"dec.head.bias\""},
        {"-tensor:enc.blocks.1.attn.linear_q.bias", "canary: missing tensor \"enc.blocks.1.attn.linear_q.bias\""},
        {"stt.frontend.win_length=256", "canary: tensor \"frontend.window\" has 400 elements, expected 256"},
    };
    // One tool call writes every variant, each carrying its single change on top of the base
    // model.
    std::vector<std::vector<std::string>> variants;
    for (const Refusal& c : cases) variants.push_back({c.change});
    // An empty path means the tool failed, and then no variant file exists to load.
    ASSERT_FALSE(make_model("refuse", {}, variants).empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A fresh capture per case keeps an earlier case's line from satisfying this one.
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        // Every broken file must fail with GGUF_LOAD_ERROR and leave the output pointer null.
        EXPECT_EQ(transcribe_model_load_file(variant("refuse", i).c_str(), nullptr, &m),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].change;
        EXPECT_EQ(m, nullptr);
        // message is only part of the logged line, so it is matched as a substring.
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].change << "\n" << log.all();
        // Called anyway so that a load which wrongly succeeds does not leak its model.
        transcribe_model_free(m);
    }
}

TEST(CanaryLoad, ModelFieldsOfAGoodFile) {
    TinySession t;
    ASSERT_EQ(t.load(make_model("fields")), TRANSCRIBE_STATUS_OK);
    const CanaryModel& m = model_of(t);
    const auto& hp = m.hparams;
    EXPECT_EQ(m.variant, "canary");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_TRUE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamps, 0);
    // Recognition, punctuation, and a transcript prefix ("canary2" with sub-vocabularies).
    EXPECT_EQ(m.features, uint64_t(0x418));
    // 5000 encoder frames of 8 x 160 samples.
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_TRUE(m.decoder_profile.has_decoder);
    EXPECT_TRUE(m.decoder_profile.has_cross_kv);
    // 256 is also the cap that decoder_context applies in the session test below.
    EXPECT_EQ(m.decoder_profile.max_positions, 256);
    EXPECT_EQ(m.decoder_profile.prompt_tokens, 0);
    EXPECT_EQ(m.decoder_profile.min_token_budget, 512);
    // 8 subsampled mel frames of 160 samples at 16000 Hz are 8 × 10 ms = 80 ms per encoder frame.
    EXPECT_DOUBLE_EQ(m.decoder_profile.ms_per_frame, 80.0);
    // 48 is the decoder d_model named in the refusal messages.
    EXPECT_EQ(m.decoder_profile.kv_values_per_token, 2 * 48 * 2);
    EXPECT_EQ(hp.eos_token_id, k_eot);
    EXPECT_EQ(hp.special.startoftranscript, k_sot);
    EXPECT_EQ(hp.special.translate, k_translate);
    // "en" is listed by both language keys; "es" has no token key.
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "de", "fr"}));
    // lang_ids runs parallel to lang_codes: each code's token id sits at the same index.
    EXPECT_EQ(hp.lang_ids, (std::vector<int32_t>{k_en, k_de, k_fr}));
    EXPECT_EQ(hp.sub_codes, (std::vector<std::string>{"en", "de"}));
    // Each sub-vocabulary offset pairs with the code at the same index in sub_codes.
    EXPECT_EQ(hp.sub_offsets, (std::vector<int32_t>{23, 40}));
    EXPECT_EQ(hp.translation_pairs, (std::vector<std::string>{"en>de", "de>en"}));
    EXPECT_NE(m.weights.proj_w, nullptr);
    // Every encoder block must carry a batch-norm scale and a query bias.
    for (const auto& b : m.weights.enc.blocks) {
        EXPECT_NE(b.bn_scale, nullptr);
        EXPECT_NE(b.linear_q_b, nullptr); // the encoder adds its own query bias
    }
}

// The token embedding is read by row lookups: stored as a type without rows (I32), it is
// refused at load rather than aborting the first graph that looks a token up.
TEST(CanaryLoad, TokenEmbeddingOfAnotherKindIsRefused) {
    const std::string path = make_model("embedding_type");
    // The source file stays untouched; write() puts the changed copy at a separate path.
    const transcribe::testkit::GgufMutator source(path);
    ASSERT_TRUE(source.valid());
    transcribe::testkit::GgufMutation as_i32;
    as_i32.kind = transcribe::testkit::GgufMutation::TensorType;
    as_i32.target = "dec.embed.token.weight";
    as_i32.type = GGML_TYPE_I32;
    const std::string changed = path + ".i32.gguf";
    ASSERT_TRUE(source.write(as_i32, changed));
    transcribe::testkit::LogCapture log;
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(changed.c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(m, nullptr);
    // The message names the stored type, so the log tells which tensor and which type were
    // refused.
    EXPECT_TRUE(log.contains("canary: tensor \"dec.embed.token.weight\" type mismatch: i32")) << log.all();
    transcribe_model_free(m);
}

// The two lists are read as one: each code once, where it first appears, and only codes with a
// token key; a token key whose code no list names stays out ("en" here).
TEST(CanaryLoad, LanguageCodesKeepTheirFirstAppearance) {
    // Tracing the merge: "de", "fr" and then a repeated "de" from the first list; then "es" is
    // dropped for having no token key, and "fr" and "de" repeat. That leaves {"de", "fr"}, and
    // "en" stays out although it has a token key.
    const std::vector<std::vector<std::string>> variants = {
        {"stt.canary.tokenizer.lang_codes=[\"de\", \"fr\", \"de\"]", "general.languages=[\"es\", \"fr\", \"de\", \"fr\"]"},
    };
    ASSERT_FALSE(make_model("languages", {}, variants).empty());
    TinySession loaded;
    ASSERT_EQ(loaded.load(variant("languages", 0)), TRANSCRIBE_STATUS_OK);
    const transcribe::canary::CanaryHParams& hp = model_of(loaded).hparams;
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"de", "fr"}));
    EXPECT_EQ(hp.lang_ids, (std::vector<int32_t>{k_de, k_fr}));
}

TEST(CanaryLoad, OptionalKeysAndTheirDefaults) {
    // Six variants, loaded in order, so models[i] below checks variants[i].
    const std::vector<std::vector<std::string>> variants = {
        {"tokenizer.ggml.eos_token_id=null"},
        {"stt.canary.tokenizer.lang_offsets=[23]"},
        {"stt.frontend.pad_mode=null", "stt.variant=\"canary-1b\""},
        {"stt.canary.tokenizer.prompt_format=\"canary\""},
        {"stt.canary.tokenizer.single_sp=true"},
        {"stt.canary.special.transcribe_id=null", "stt.canary.special.translate_id=null"},
    };
    ASSERT_FALSE(make_model("optional", {}, variants).empty());
    std::vector<const CanaryModel*> models;
    // One session per variant, alive until the end of the test because models points at the models
    // they own.
    std::vector<TinySession> loaded(variants.size());
    for (size_t i = 0; i < variants.size(); ++i) {
        ASSERT_EQ(loaded[i].load(variant("optional", i)), TRANSCRIBE_STATUS_OK) << variants[i][0];
        models.push_back(&model_of(loaded[i]));
    }
    EXPECT_EQ(models[0]->hparams.eos_token_id, k_eot); // from stt.canary.special.endoftext_id
    // A single lang_offsets entry yields no sub-vocabularies, and feature bit 0x400 goes with
    // them.
    EXPECT_TRUE(models[1]->hparams.sub_codes.empty());
    EXPECT_EQ(models[1]->features & 0x400, 0u);
    // Without a pad_mode key, the front end defaults to "reflect".
    EXPECT_EQ(models[2]->hparams.fe.pad_mode, "reflect");
    EXPECT_EQ(models[2]->variant, "canary-1b");
    // The "canary" format gives 0x18, the good file's 0x418 without the 0x400 bit.
    EXPECT_EQ(models[3]->features, uint64_t(0x18));
    // With single_sp there are no sub-vocabularies, yet the features still equal those of the good
    // file.
    EXPECT_TRUE(models[4]->hparams.single_sp);
    EXPECT_TRUE(models[4]->hparams.sub_codes.empty());
    EXPECT_EQ(models[4]->features, uint64_t(0x418));
    // Without translate_id the translate token is -1.
    EXPECT_EQ(models[5]->hparams.special.translate, -1);
}

TEST(CanaryLoad, EncoderWidthServesTheDecoderWithoutProjection) {
    TinySession t;
    // --no-proj writes no projection, so the decoder takes the encoder's width of 32 and proj_w
    // stays null.
    ASSERT_EQ(t.load(make_model("noproj", {"--no-proj"})), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(model_of(t).weights.proj_w, nullptr);
    EXPECT_EQ(model_of(t).hparams.dec_d_model, 32);
}

TEST(CanaryLoad, SessionsTakeTheirContextAndFlashFlags) {
    TinySession t;
    // The third argument reaches the session as n_ctx.
    ASSERT_EQ(t.load(make_model("session"), 1, 100), TRANSCRIBE_STATUS_OK);
    const auto& s = *static_cast<const CanarySession*>(t.session);
    EXPECT_EQ(s.n_ctx, 100);
    EXPECT_TRUE(s.flash_encoder);
    EXPECT_TRUE(s.flash_decoder);
    const auto& hp = model_of(t).hparams;
    // 0 falls back to the model's 256 positions, 100 is kept, and 1000 is capped at 256.
    EXPECT_EQ(transcribe::canary::decoder_context(hp, 0), 256);
    EXPECT_EQ(transcribe::canary::decoder_context(hp, 100), 100);
    EXPECT_EQ(transcribe::canary::decoder_context(hp, 1000), 256);
    {
        // The variable is set only inside this block, and sessions read it at init, so only the
        // session made here has flash off.
        transcribe::testkit::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        transcribe_session* other = nullptr;
        ASSERT_EQ(transcribe_session_init(t.model, nullptr, &other), TRANSCRIBE_STATUS_OK);
        EXPECT_FALSE(static_cast<CanarySession*>(other)->flash_encoder);
        EXPECT_FALSE(static_cast<CanarySession*>(other)->flash_decoder);
        transcribe_session_free(other);
    }
    // A 16-byte record has no context length.
    transcribe_session_params p16;
    transcribe_session_params_init(&p16);
    p16.struct_size = 16;
    // Setting n_ctx to 50 shows the value beyond the first 16 bytes is ignored, not merely
    // defaulted.
    p16.n_ctx = 50;
    transcribe_session* small = nullptr;
    ASSERT_EQ(transcribe_session_init(t.model, &p16, &small), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(small->n_ctx, 0);
    transcribe_session_free(small);
}

TEST(CanaryLoad, EncoderLengthRules) {
    using transcribe::canary::canary_predict_t_enc;
    // For factor 8, the expected lengths match rounding up at each of three halvings: 1001 → 501 →
    // 251 → 126, and 9 → 5 → 3 → 2.
    EXPECT_EQ(canary_predict_t_enc(0, 8), 0);
    EXPECT_EQ(canary_predict_t_enc(1, 8), 1);
    EXPECT_EQ(canary_predict_t_enc(8, 8), 1);
    EXPECT_EQ(canary_predict_t_enc(9, 8), 2);
    EXPECT_EQ(canary_predict_t_enc(1001, 8), 126);
    EXPECT_EQ(canary_predict_t_enc(10, 3), 3);
}

TEST(CanaryLoad, SeededMutationsNeverCrash) {
    const std::string path = make_model("mutate");
    ASSERT_FALSE(path.empty());
    const std::vector<float> audio = transcribe::testkit::random_uniform(8000, 7, -0.3f, 0.3f);
    // The test passes only when no seeded mutation is counted as mismatched.
    const auto r = transcribe::testkit::run_seeded_mutations(path, 40, 22, audio);
    EXPECT_EQ(r.mismatched, 0);
}

} // namespace
