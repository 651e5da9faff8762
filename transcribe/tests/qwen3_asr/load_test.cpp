// Loading: every refusal of a malformed or hostile file with its status and message, and the
// values a good file leaves in the model and its first session.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "gguf_fixture.h"
#include "log_capture.h"
#include "qwen3_fixture.h"

namespace {

using nlohmann::json;
using namespace qwen3_test;
namespace tk = transcribe::testkit;

// One row of the refusal table: a label for the trace, the recipe handed to the model generator,
// the status the load must return, and text the captured log must contain.
struct Refusal {
    const char* what;
    json recipe;
    transcribe_status status;
    const char* message;
};

// Builds a recipe that overrides a single key. A plain JSON value lets the generator pick the
// stored type, so "30" becomes a string where the loader wants an integer.
json set(const char* key, json value) { return json{{"set", {{key, value}}}}; }
// Forces a signed 32-bit value. This is how the "i32 instead of u32" case shows that a right
// number stored in the wrong integer type is still refused as missing or wrong type.
json i32(int v) { return json{{"type", "i32"}, {"value", v}}; }

// Each case is one tiny model written from its recipe and loaded once. The load must return the
// expected status, leave the model pointer null, and log a line containing the expected message.
// The messages carry the tiny model's numbers: decoder width 32, 4 decoder heads, head_dim/2 of 4,
// vocabulary 267 and n_fft 400.
TEST(Qwen3AsrLoad, RefusesMalformedFilesWithTheirMessage) {
    // In the rotary case, setting section t to 3 gives a sum of 5, so h+w is 2 in the tiny model.
    // In the vocabulary cases, 267 is the highest id the loader refuses, so valid ids run from 0
    // to 266.
    const std::vector<Refusal> cases = {
        {"missing key", json{{"drop", {"stt.qwen3_asr.encoder.n_layers"}}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_layers\" missing or wrong type"},
        {"i32 instead of u32", set("stt.qwen3_asr.decoder.n_layers", i32(2)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: required KV \"stt.qwen3_asr.decoder.n_layers\" missing or wrong type"},
        {"dither missing", json{{"drop", {"stt.frontend.dither"}}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"optional integer of another type", set("stt.frontend.chunk_length", "30"),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        {"interleaved false", set("stt.qwen3_asr.decoder.rope_mrope_interleaved", false),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: dec_rope_mrope_interleaved=false is not supported"},
        {"untied head", set("stt.qwen3_asr.decoder.tie_word_embeddings", false), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port"},
        {"decoder activation", set("stt.qwen3_asr.decoder.hidden_act", "gelu"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder activation", set("stt.qwen3_asr.encoder.activation", "relu"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        {"front-end type", set("stt.frontend.type", "stft"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: unsupported frontend type \"stft\""},
        {"rotary sections", set("stt.qwen3_asr.decoder.rope_mrope_section_t", 3), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4)"},
        {"encoder heads", set("stt.qwen3_asr.encoder.n_heads", 3), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder d_model (32) not divisible by n_heads (3)"},
        {"kv heads", set("stt.qwen3_asr.decoder.n_kv_heads", 3), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        {"zero decoder width", set("stt.qwen3_asr.decoder.hidden_size", 0), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: decoder hparams must be positive"},
        {"audio width", set("stt.qwen3_asr.encoder.output_dim", 16), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: enc_output_dim (16) != dec_hidden (32)"},
        {"chunk window", set("stt.qwen3_asr.encoder.n_window", 0), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: encoder n_window (0) must lie in 1 .. 65536"},
        {"front-end mel count", set("stt.frontend.num_mels", 20), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: front-end num_mels (20) != encoder num_mel_bins (16)"},
        {"sample rate", set("stt.frontend.sample_rate", 8000), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: front-end sample_rate 8000 is not 16000"},
        {"hop 0", set("stt.frontend.hop_length", 0), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: front-end hop_length 0 must be at least 1"},
        {"n_fft 0", set("stt.frontend.n_fft", 0), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: front-end n_fft 0 must be even and at least 2"},
        {"window over n_fft", set("stt.frontend.win_length", 512), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: front-end win_length 512 must lie in 1 .. n_fft (400)"},
        {"vocabulary size", set("stt.qwen3_asr.decoder.vocab_size", 300), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: tokenizer vocab (267) != decoder vocab_size (300)"},
        {"chat piece", json{{"vocab_drop", {"\xC4\x8A"}}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        {"no end token", json{{"drop", {"tokenizer.ggml.eos_token_id"}}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        {"end token outside", set("tokenizer.ggml.eos_token_id", 9999), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: eos_token_id 9999 outside the vocabulary (267)"},
        {"audio id outside", set("stt.qwen3_asr.audio_token_id", 5000), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: audio_token_id 5000 outside the vocabulary (267)"},
        {"audio end id outside", set("stt.qwen3_asr.audio_end_token_id", 267), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: audio_end_token_id 267 outside the vocabulary (267)"},
        {"missing tensor", json{{"drop_tensors", {"enc.blocks.1.attn.k.bias"}}}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: missing tensor \"enc.blocks.1.attn.k.bias\""},
        {"mis-shaped tensor", json{{"tensor_shape", {{"enc.conv_out.weight", {32, 15}}}}},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch"},
        {"wrong tensor type", json{{"tensor_type", {{"enc.blocks.0.norm_attn.weight", "f16"}}}},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: tensor \"enc.blocks.0.norm_attn.weight\" type mismatch"},
        {"embedding width", json{{"tensor_shape", {{"dec.token_embd.weight", {267, 16}}}}},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: dec.token_embd.weight ne[0]=16, expected 32"},
        {"embedding rows", json{{"tensor_shape", {{"dec.token_embd.weight", {260, 32}}}}},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: dec.token_embd.weight ne[1]=260, expected 267"},
        {"gate and up types", json{{"tensor_type", {{"dec.blocks.1.ffn.up.weight", "f16"}}}},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
        // Values the graphs would only trip over at the first run.
        {"epsilon not a number", set("stt.qwen3_asr.decoder.rms_norm_eps", json{{"type", "f32"}, {"value", "nan"}}),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: \"stt.qwen3_asr.decoder.rms_norm_eps\" (nan) must be a finite number above zero"},
        {"negative rotary base", set("stt.qwen3_asr.decoder.rope_theta", json{{"type", "f32"}, {"value", -1.0}}),
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: \"stt.qwen3_asr.decoder.rope_theta\" (-1) must be a finite number above zero"},
        {"more blocks than tensors", set("stt.qwen3_asr.encoder.n_layers", 5000000), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: \"stt.qwen3_asr.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
        {"embedding of integers", json{{"tensor_type", {{"dec.token_embd.weight", "i32"}}}},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: tensor \"dec.token_embd.weight\" type mismatch"},
        {"embedding with a third extent", json{{"tensor_shape", {{"dec.token_embd.weight", {2, 267, 32}}}}},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "qwen3_asr: tensor \"dec.token_embd.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
    };
    // All recipes go to write_models together, so the generator tool runs once for the whole table
    // rather than once per case.
    std::vector<json> recipes;
    for (const Refusal& c : cases) recipes.push_back(c.recipe);
    const std::vector<std::string> paths = write_models(recipes, "qwen3_refuse");
    for (size_t i = 0; i < cases.size(); ++i) {
        // Labels any failure below with the case name, since every case shares the same
        // assertions.
        SCOPED_TRACE(cases[i].what);
        // A fresh capture per case means contains() sees only this load's log lines and not an
        // earlier case's message.
        tk::LogCapture log;
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(paths[i].c_str(), nullptr, &m), cases[i].status);
        // A refused load must not hand back a partly built model. The caller would otherwise have
        // to free it.
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(cases[i].message)) << log.all();
        std::remove(paths[i].c_str());
    }
}

// Four files: the default recipe, max_position_embeddings at 304 and at 305, and a recipe that
// drops two keys and sets the activation to swish.
TEST(Qwen3AsrLoad, GoodFilesSetCapabilitiesAudioLimitAndCache) {
    const std::vector<std::string> paths = write_models(
        {json::object(), set("stt.qwen3_asr.decoder.max_position_embeddings", 304),
         set("stt.qwen3_asr.decoder.max_position_embeddings", 305),
         json{{"drop", {"stt.qwen3_asr.decoder.rope_mrope_interleaved", "stt.qwen3_asr.decoder.tie_word_embeddings"}},
              {"set", {{"stt.qwen3_asr.decoder.hidden_act", "swish"}}}}},
        "qwen3_good");
    {
        Loaded l(paths[0], TRANSCRIBE_KV_F32);
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(l.m().variant, "qwen3-asr");
        EXPECT_EQ(l.m().features & 0x1FFu, 0x188u);
        // The checks below fit max_audio_ms = (max_position_embeddings − 304) × 80. The default
        // gives (4096 − 304) × 80 = 303360, 304 gives 0 and 305 gives 1 × 80 = 80. The factor 80
        // equals the ms_per_frame checked below.
        EXPECT_EQ(l.m().caps.max_audio_ms, (4096 - 304) * 80);
        EXPECT_EQ(l.m().caps.timestamps, 0);
        EXPECT_EQ(l.m().decoder_profile.ms_per_frame, 80.0);
        EXPECT_EQ(l.m().decoder_profile.kv_values_per_token, 2 * 8 * 2 * 2);
        EXPECT_EQ(l.s().kv_cache.n_ctx, 2048);
        EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F32);
    }
    {
        // An explicit F16 request must reach the session's key cache, just as F32 did above.
        Loaded l(paths[1], TRANSCRIBE_KV_F16);
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(l.m().caps.max_audio_ms, 0);
        EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F16);
    }
    {
        // No kv_type is passed here, and the Loaded default must still produce an F16 cache.
        Loaded l(paths[2]);
        ASSERT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(l.m().caps.max_audio_ms, 80);
        EXPECT_EQ(l.s().kv_cache.k->type, GGML_TYPE_F16);
    }
    {
        // Dropping the interleave and tie-embeddings keys must not refuse the file, unlike the
        // missing dither key above, so their defaults are accepted. The table's message names
        // silu/swish as allowed, and swish passes here.
        Loaded l(paths[3]);
        EXPECT_EQ(l.load_status, TRANSCRIBE_STATUS_OK);
    }
    for (const std::string& p : paths) std::remove(p.c_str());
}

// Seeded mutations of a good file may be refused with any status but must never crash.
TEST(Qwen3AsrLoad, MutatedFilesNeverCrash) {
    // Silences the logger for the whole test, because 150 malformed loads would otherwise flood
    // the output.
    tk::capture_log();
    // The seed bytes come from a good generated file that is read back whole and deleted. The
    // empty check stops the test before any mutation if generation failed.
    const std::string path = write_model(json::object(), "qwen3_mutate_seed");
    std::ifstream in(path, std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ASSERT_FALSE(seed.empty());
    // A fixed seed makes every run mutate the same bytes, so a crash can be reproduced.
    std::mt19937 rng(20261213);
    const std::string out = tk::temp_path("qwen3_mutated.gguf");
    for (int i = 0; i < 150; ++i) {
        std::string b = seed;
        // Each copy gets one to four mutations, applied in turn to the same buffer. A later
        // mutation can therefore land on an already truncated file.
        const int n = 1 + int(rng() % 4);
        for (int k = 0; k < n; ++k) {
            // Mostly the header and key area, where sizes and ids live.
            const size_t at = rng() % std::min<size_t>(b.size(), rng() % 2 ? 12000 : b.size());
            switch (rng() % 4) {
            // Flips a single bit of the chosen byte.
            case 0: b[at] = char(b[at] ^ (1 << (rng() % 8))); break;
            case 1: b[at] = char(rng()); break;
            // Truncates the file at the chosen position, so every field after it vanishes.
            case 2: b.resize(at); break;
            default: {
                // Overwrites up to four bytes with all-ones or the top bit alone. These are the
                // extreme values for a 32-bit count or id, and the write is clipped where fewer
                // than four bytes remain.
                const uint32_t v = rng() % 2 ? 0xFFFFFFFFu : 0x80000000u;
                b.replace(at, std::min<size_t>(4, b.size() - at), reinterpret_cast<const char*>(&v),
                          std::min<size_t>(4, b.size() - at));
            }
            }
        }
        // The temporary stream is closed at the end of this statement, so the whole buffer is on
        // disk before the load opens it.
        std::ofstream(out, std::ios::binary) << b;
        transcribe_model* m = nullptr;
        // Success is allowed because a mutation may leave the file valid. Only a crash fails the
        // test, and a model that loads is freed at once.
        if (transcribe_model_load_file(out.c_str(), nullptr, &m) == TRANSCRIBE_STATUS_OK) transcribe_model_free(m);
    }
    std::remove(out.c_str());
}

} // namespace
