// Loading: refusals of malformed or hostile files with their messages, and what a good file sets.
#include <gtest/gtest.h>

#include <cstdio>

#include "log_capture.h"
#include "moss_test_support.h"

namespace {

using namespace moss_test;
using nlohmann::json;
namespace tk = transcribe::testkit;

// set overwrites one KV in the default recipe. typed wraps a value with an explicit GGUF type
// name, so a key can be written with the wrong type.
json set(const char* key, json value) { return json{{"set", {{key, value}}}}; }
json typed(const char* type, json v) { return json{{"type", type}, {"value", v}}; }

// Each case corrupts one thing and expects loading to fail with an exact log message. Several
// messages carry derived numbers: 48 is not 32 * 2 = 64, 4 heads cannot split into 3 groups, and
// the embedding's recipe shape {261,16} is reported as [16,261].
TEST(MossLoad, RefusesMalformedFilesWithTheirMessage) {
    struct Case {
        const char* what;
        json recipe;
        const char* message;
    };
    // The order of cases matters only for pairing: the recipe at index i is written to paths[i].
    const std::vector<Case> cases = {
        {"i32 decoder key", set("stt.moss.decoder.n_layers", typed("i32", 2)),
         "moss: required KV \"stt.moss.decoder.n_layers\" missing or wrong type"},
        {"eleven digits", set("stt.moss.digit_tokens", typed("i32arr", {48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 48})),
         "moss: stt.moss.digit_tokens must have 10 entries, got 11"},
        {"digits of another type", set("stt.moss.digit_tokens", typed("str", "x")),
         "moss: KV stt.moss.digit_tokens has wrong type (want i32 array)"},
        {"empty suffix", set("stt.moss.prompt_suffix_tokens", typed("i32arr", json::array())),
         "moss: KV stt.moss.prompt_suffix_tokens is an empty array"},
        {"missing prefix", json{{"drop", {"stt.moss.prompt_prefix_tokens"}}},
         "moss: missing required KV stt.moss.prompt_prefix_tokens"},
        {"untied head", set("stt.moss.decoder.tie_word_embeddings", false),
         "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        {"decoder activation", set("stt.moss.decoder.hidden_act", "gelu"),
         "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"adaptor width", set("stt.moss.adaptor.input_dim", 48), "moss: adaptor_input_dim (48) != dec_hidden (32) * merge (2)"},
        {"kv heads", set("stt.moss.decoder.n_kv_heads", 3), "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        {"encoder width", json{{"set", {{"stt.moss.encoder.d_model", 16}, {"stt.moss.encoder.n_heads", 2}}}},
         "moss: encoder d_model (16) != decoder hidden_size (32)"},
        {"token rate", set("stt.moss.audio_tokens_per_second", 0.0),
         "moss: audio_tokens_per_second (0) must be finite and positive"},
        {"front-end mels", set("stt.frontend.num_mels", 20), "moss: front-end num_mels (20) != encoder num_mel_bins (16)"},
        {"window over n_fft", set("stt.frontend.win_length", 512), "moss: front-end win_length 512 must lie in 1 .. n_fft (400)"},
        {"window beyond the position table", set("stt.frontend.n_samples", 2000000000),
         "moss: encoder window of 2000000000 samples exceeds max_source_positions (64)"},
        {"optional integer type", set("stt.frontend.n_samples", typed("i32", 5)), "moss: \"stt.frontend.n_samples\" has wrong type"},
        {"vocabulary size", set("stt.moss.decoder.vocab_size", 300), "moss: tokenizer vocab (261) != decoder vocab_size (300)"},
        {"audio id outside", set("stt.moss.audio_token_id", 999), "moss: audio token id 999 outside the vocabulary (261)"},
        {"digit outside", set("stt.moss.digit_tokens", typed("i32arr", {48, 49, 50, 51, 52, 53, 54, 55, 56, 999})),
         "moss: digit id 999 outside the vocabulary (261)"},
        {"embedding shape", json{{"tensor_shape", {{"dec.token_embd.weight", {261, 16}}}}},
         "moss: dec.token_embd.weight shape [16,261], expected [32,261]"},
        {"gate and up types", json{{"tensor_type", {{"dec.blocks.0.ffn.up.weight", "f16"}}}},
         "moss: ffn gate/up dtype mismatch at layer 0"},
        {"missing key bias-free weight", json{{"drop_tensors", {"enc.blocks.1.attn.k.weight"}}},
         "moss: missing tensor \"enc.blocks.1.attn.k.weight\""},
        // Values the graphs would only trip over at the first run.
        {"negative epsilon", set("stt.moss.decoder.rms_norm_eps", -1e-6),
         "moss: \"stt.moss.decoder.rms_norm_eps\" (-1e-06) must be a finite number above zero"},
        {"more blocks than tensors", set("stt.moss.decoder.n_layers", 100000),
         "moss: \"stt.moss.decoder.n_layers\" (100000) must be at least 1 and at most the file's"},
        {"embedding with a third extent", json{{"tensor_shape", {{"dec.token_embd.weight", {2, 261, 32}}}}},
         "moss: tensor \"dec.token_embd.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
    };
    // All recipes are written in one write_moss call, so the returned paths stay aligned with
    // cases by index.
    std::vector<json> recipes;
    for (const Case& c : cases) recipes.push_back(c.recipe);
    const std::vector<std::string> paths = write_moss(recipes, "moss_refuse");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        tk::LogCapture log;
        transcribe_model* m = nullptr;
        // Each refusal must report GGUF_LOAD_ERROR and leave the output model pointer null.
        EXPECT_EQ(transcribe_model_load_file(paths[i].c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m, nullptr);
        // A case with an empty message checks only the status, not the log.
        if (cases[i].message[0]) EXPECT_TRUE(log.contains(cases[i].message)) << log.all();
        std::remove(paths[i].c_str());
    }
}

// paths[0] is the default file. paths[1] drops the optional instruction tail, the time-marker flag
// and the tie flag, and writes the chat template as an i32, which loading must survive.
TEST(MossLoad, GoodFileSetsCapabilitiesProfileAndHotwords) {
    const std::vector<std::string> paths = write_moss(
        {json::object(),
         json{{"drop", {"stt.moss.prompt_instruction_tail_tokens", "stt.moss.enable_time_marker",
                        "stt.moss.decoder.tie_word_embeddings"}},
              {"set", {{"tokenizer.chat_template", typed("i32", 3)}}}}},
        "moss_good");
    {
        Loaded l(paths[0]);
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        const auto& m = model_of(l);
        EXPECT_EQ(m.variant, "moss-transcribe-diarize");
        // Only the low nine feature bits are compared. 0xC8 sets bits 3, 6 and 7.
        EXPECT_EQ(m.features & 0x1FFu, 0xC8u);
        EXPECT_EQ(m.caps.timestamps, 2);
        EXPECT_EQ(m.caps.max_audio_ms, 0);
        EXPECT_DOUBLE_EQ(m.decoder_profile.ms_per_frame, 40.0);
        // The expected prompt length is 23 tokens; run_test's position arithmetic relies on the
        // same 6 + 17.
        EXPECT_EQ(m.decoder_profile.prompt_tokens, 6 + 17);
        // The default file gives a KV cache of 2048 positions.
        EXPECT_EQ(session_of(l).kv_cache.n_ctx, 2048);
    }
    {
        tk::LogCapture log;
        Loaded l(paths[1]);
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        const auto& m = model_of(l);
        // Without an instruction tail the vocabulary feature bit is cleared. The dropped
        // time-marker key leaves markers enabled, and the wrong-typed chat template is only
        // logged.
        EXPECT_EQ(m.features & (1u << TRANSCRIBE_FEATURE_VOCABULARY), 0u);
        EXPECT_TRUE(m.hparams.prompt_instruction.empty());
        EXPECT_TRUE(m.hparams.enable_time_marker);
        EXPECT_TRUE(log.contains("tokenizer.chat_template"));
    }
    for (const std::string& p : paths) std::remove(p.c_str());
}

} // namespace
