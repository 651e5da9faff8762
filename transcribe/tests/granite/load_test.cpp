// Loading granite_speech files: capabilities, budgets, chat pieces, and one table of refusals.
#include <gtest/gtest.h>

#include "arch/granite/granite_model.h"
#include "fixture.h"
#include "log_capture.h"
#include "mutation_run.h"
#include "scoped_env.h"

namespace {

using namespace granite_test;
using transcribe::testkit::LogCapture;
namespace gs = transcribe::granite;

// E, Pj and D are key prefixes for the edit strings below: a case appends "key=type:value", so E +
// "head_dim=u32:8" sets stt.granite.encoder.head_dim to the u32 value 8.
const std::string E = "set:stt.granite.encoder.", Pj = "set:stt.granite.projector.", D = "set:stt.granite.decoder.";

TEST(GraniteLoad, CapabilitiesBudgetAndSessions) {
    // The base file is written together with one variant per edit list: variant 0 turns word
    // timestamps off and removes stt.variant, and variant 1 drops the stored window and mel
    // filterbank tensors.
    const std::string path = make_model("load_ok", {},
                                        {{"set:stt.capability.word_timestamps=bool:false", "remove:stt.variant"},
                                         {"drop:frontend.window", "drop:frontend.mel_filterbank"}});
    // An empty path means the file could not be built, and every later load would fail for that
    // reason alone.
    ASSERT_FALSE(path.empty());
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path, 1), TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.translate);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    // window 6 x hop 160 x ((1024 - 320) / 3) x 2000 / 16000
    EXPECT_EQ(caps.max_audio_ms, 6 * 160 * (704 / 3) * 2000 / 16000);
    EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_DIARIZATION));
    EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_VOCABULARY));
    EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX));
    // The handle is cast to GraniteModel so the test can read fields that only this architecture
    // has.
    const auto& m = static_cast<const gs::GraniteModel&>(*l.model);
    EXPECT_EQ(m.variant, "granite-speech");
    // eos_id and chat.end_of_text must name the same token, 257 in this fixture's tokenizer.
    EXPECT_EQ(m.chat.end_of_text, 257);
    EXPECT_EQ(m.chat.end_of_role, 261);
    EXPECT_EQ(m.hparams.eos_id, 257);
    EXPECT_TRUE(m.decoder_profile.has_decoder);
    // The budget left for audio is 1024 positions minus 64 prompt tokens minus a 256-token output
    // floor, or 704; this is the 704 in the max_audio_ms check above, where 704 / 3 is 234 in
    // integer math, giving 960 × 234 × 2000 / 16000 = 28080 ms.
    EXPECT_EQ(m.decoder_profile.max_positions, 1024);
    EXPECT_EQ(m.decoder_profile.prompt_tokens, 64);
    EXPECT_EQ(m.decoder_profile.min_token_budget, 256);
    // 160 × (2 × 6 / 3) × 1000 / 16000 = 160 × 4 / 16 = 40 ms per audio position.
    EXPECT_DOUBLE_EQ(m.decoder_profile.ms_per_frame, 160.0 * (2.0 * 6 / 3) * 1000.0 / 16000);
    // 2 × 8 × 2 × 2 = 64 values per token.
    EXPECT_EQ(m.decoder_profile.kv_values_per_token, 2 * 8 * 2 * 2);
    const auto& s = static_cast<const gs::GraniteSession&>(*l.session);
    // By default this fixture gets flash attention in the decoder but not in the encoder.
    EXPECT_FALSE(s.flash_enc);
    EXPECT_TRUE(s.flash_dec);

    transcribe::testkit::TinySession no_words, computed_front_end;
    ASSERT_EQ(no_words.load(variant_path("load_ok", 0), 1), TRANSCRIBE_STATUS_OK);
    // Setting the word_timestamps capability to false leaves caps.timestamps at 0, even though the
    // base file reports word timing.
    EXPECT_EQ(static_cast<const gs::GraniteModel&>(*no_words.model).caps.timestamps, 0);
    // The file still loads without the frontend.window and frontend.mel_filterbank tensors.
    ASSERT_EQ(computed_front_end.load(variant_path("load_ok", 1), 1), TRANSCRIBE_STATUS_OK);
    {
        // TRANSCRIBE_NO_FLASH is set only inside this block, so this one session loads without
        // flash decoding and the sessions above keep their settings.
        transcribe::testkit::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
        transcribe::testkit::TinySession flashless;
        ASSERT_EQ(flashless.load(path, 1), TRANSCRIBE_STATUS_OK);
        EXPECT_FALSE(static_cast<const gs::GraniteSession&>(*flashless.session).flash_dec);
    }
}

TEST(GraniteLoad, RefusedFiles) {
    struct Case {
        std::vector<std::string> edits;
        const char* message;
    };
    // Each message is matched as a substring of the log. Removing cat_hidden_layers, for example,
    // leaves 32 × (1 + 0) = 32 against the projector's encoder_hidden_size of 64. The encoder has
    // 4 blocks, so entries must lie in [0, 4), and entry 0 selects no block.
    const std::vector<Case> cases = {
        {{E + "context_size=u32:0"}, "granite: encoder hparams must be positive"},
        {{E + "head_dim=u32:8"}, "granite: encoder n_heads * head_dim (2 * 8) != hidden (32)"},
        {{E + "context_size=u32:9"}, "granite: context_size (9) > max_pos_emb (8)"},
        {{"remove:stt.granite.encoder.cat_hidden_layers"},
         "prj.encoder_hidden_size (64) does not match hidden*(1+|cat_hidden_layers|) = 32 * (1 + 0) = 32"},
        {{E + "cat_hidden_layers=arr_i32:[4]"}, "granite: cat_hidden_layers entry 4 out of range [0, 4)"},
        {{E + "cat_hidden_layers=arr_i32:[-1]"}, "granite: cat_hidden_layers entry -1 out of range [0, 4)"},
        {{E + "cat_hidden_layers=arr_i32:[0]"}, "granite: cat_hidden_layers entry 0 selects no block"},
        {{E + "cat_hidden_layers=arr_str:[\"1\"]"}, "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        {{Pj + "n_heads=u32:3"}, "granite: projector hidden (32) not divisible by n_heads (3)"},
        {{Pj + "hidden_act=str:relu"}, "unsupported projector hidden_act \"relu\" (only gelu)"},
        {{Pj + "position_embedding_type=str:rotary"}, "unsupported projector position_embedding_type \"rotary\""},
        {{D + "n_kv_heads=u32:3"}, "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        {{D + "head_dim=u32:4"}, "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
        {{D + "hidden_act=str:gelu"}, "unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {{D + "logits_scaling=f32:0"}, "granite: decoder multipliers must be > 0"},
        {{"set:stt.frontend.type=str:fbank"}, "granite: unsupported frontend type \"fbank\""},
        {{"set:stt.frontend.normalize=str:none"}, "unsupported frontend normalize \"none\""},
        {{"set:stt.frontend.mel_norm=str:slaney"}, "unsupported frontend mel_norm \"slaney\""},
        {{"set:stt.granite.window_size=u32:0"}, "granite: window_size (0) and downsample_rate (2)"},
        {{"set:stt.granite.downsample_rate=u32:0"}, "granite: window_size (6) and downsample_rate (0)"},
        {{"set:stt.granite.downsample_rate=u32:3"}, "granite: window_size (6) and downsample_rate (3)"},
        {{E + "conv_kernel_size=u32:4"}, "granite: conv_kernel_size 4 is even"},
        {{"set:stt.frontend.sample_rate=u32:8000"}, "granite: front-end sample rate 8000 is not 16000"},
        {{"set:stt.frontend.num_mels=u32:10"}, "granite: encoder.input_dim (16) is not twice the front end's num_mels (10)"},
        {{D + "vocab_size=u32:300"}, "granite: tokenizer vocab (262) != decoder vocab_size (300)"},
        {{"remove:tokenizer.ggml.eos_token_id"}, "granite: tokenizer has no eos_token_id"},
        {{"set:tokenizer.ggml.tokens=arr_str:[\"<|audio|>\",\"<|end_of_text|>\"]", "remove:tokenizer.ggml.token_type"},
         "granite: tokenizer missing required piece \"<|pad|>\""},
        {{"retype:dec.blocks.1.ffn.up.weight=f16"}, "granite: ffn gate/up dtype mismatch at dec layer 1"},
        {{"reshape:proj.query=1,4,8"}, "tensor \"proj.query\" shape mismatch"},
        {{"reshape:frontend.window=32"}, "\"frontend.window\" has 32 elements"},
        {{"drop:dec.output.weight"}, "missing tensor \"dec.output.weight\""},
        {{D + "rms_norm_eps=f32:nan"},
         "granite: \"stt.granite.decoder.rms_norm_eps\" (nan) must be a finite number above zero"},
        {{Pj + "layer_norm_eps=f32:-1"},
         "granite: \"stt.granite.projector.layer_norm_eps\" (-1) must be a finite number above zero"},
        {{D + "logits_scaling=f32:nan"},
         "granite: \"stt.granite.decoder.logits_scaling\" (nan) must be a finite number above zero"},
        {{E + "n_layers=u32:4000"}, "granite: \"stt.granite.encoder.n_layers\" (4000) must be at least 1 and at most"},
        // Passes the window's own rule (2^30 - 1 queries, a multiple of 3) and would ask for terabytes.
        {{"set:stt.granite.window_size=u32:2147483647"},
         "granite: \"stt.granite.window_size\" (2147483647) must be in [1, 65536]"},
    };
    // All variants are built by a single make_model call, so variant i carries the edits of
    // cases[i].
    std::vector<std::vector<std::string>> variants;
    for (const Case& c : cases) variants.push_back(c.edits);
    ASSERT_FALSE(make_model("refused", {}, variants).empty());
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each load gets its own LogCapture, so a message left by an earlier case cannot satisfy a
        // later one.
        LogCapture log;
        transcribe_model* model = nullptr;
        // Every refusal must report GGUF_LOAD_ERROR; the first edit labels the failing case.
        EXPECT_EQ(transcribe_model_load_file(variant_path("refused", i).c_str(), nullptr, &model),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].edits[0];
        // A refused load must leave the output pointer null.
        EXPECT_EQ(model, nullptr);
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].edits[0] << "\n" << log.all();
        // The model is freed on every case, so a file that loads when it should not is not leaked.
        transcribe_model_free(model);
    }
}

TEST(GraniteLoad, SeededMutationsNeverCrash) {
    const std::string path = make_model("mutation_seed");
    ASSERT_FALSE(path.empty());
    transcribe_log_set(nullptr, nullptr);
    // 120 mutations of the seed file are run against 4000 samples of test audio, using a fixed
    // seed so any failure can be repeated.
    const auto r = transcribe::testkit::run_seeded_mutations(path, 120, 20261230, audio(4000, 1));
    // No mutation may produce a mismatch, and at least one mutated file must still load, so the
    // run exercises more than refusals.
    EXPECT_EQ(r.mismatched, 0);
    EXPECT_GT(r.loaded, 0);
}

} // namespace
