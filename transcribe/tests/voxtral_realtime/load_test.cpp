// Loading voxtral_realtime models: the refusal table over broken files, what a good file
// yields (capabilities, prompt tokens, caches, extension kinds), and hostile bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "arch/voxtral_realtime/model.h"
#include "log_capture.h"
#include "fixture.h"

namespace {

using namespace vrt_test;
using transcribe::voxtral_realtime::Model;
using transcribe::voxtral_realtime::Session;

// One case: a change string given to the tool for its own variant file, and a substring that the
// refused load must log.
struct Refusal {
    const char* change;
    const char* message; // a part of the logged line
};

constexpr const char* k_p = "stt.voxtral_realtime.";

// Each case becomes one variant file, which must fail with GGUF_LOAD_ERROR, leave the handle null
// and log its message.
TEST(VoxtralRealtimeLoad, RefusesBrokenFiles) {
    // The messages carry the numbers checked: input_dim 96 against 32 * 2 = 64, 4 heads against 3
    // kv heads (4 % 3 = 1), and ids 463 and 4294967295, which are both at or past the 463-token
    // vocabulary.
    const Refusal cases[] = {
        {"stt.voxtral_realtime.encoder.sliding_window=null", "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.sliding_window\" missing or wrong type"},
        {"stt.voxtral_realtime.time.embed_theta=7", "voxtral_realtime: required KV \"stt.voxtral_realtime.time.embed_theta\" missing or wrong type"},
        {"stt.frontend.dither=null", "voxtral_realtime: required KV \"stt.frontend.dither\" missing or wrong type"},
        {"stt.frontend.global_log_mel_max=null", "voxtral_realtime: required KV \"stt.frontend.global_log_mel_max\" missing or wrong type"},
        {"stt.voxtral_realtime.streaming_pad_token_id=\"32\"", "voxtral_realtime: streaming_pad_token_id wrong type"},
        {"stt.voxtral_realtime.encoder.head_dim=0", "voxtral_realtime: encoder hparams must be positive"},
        {"stt.voxtral_realtime.encoder.sliding_window=0", "voxtral_realtime: encoder hparams must be positive"},
        {"stt.voxtral_realtime.encoder.n_kv_heads=1", "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        {"stt.voxtral_realtime.projector.input_dim=96", "voxtral_realtime: projector input_dim (96) != enc_d_model*downsample (64)"},
        {"stt.voxtral_realtime.projector.downsample_factor=0", "voxtral_realtime: projector downsample_factor (0) must be 1..64"},
        {"stt.voxtral_realtime.projector.audio_length_per_tok=0", "voxtral_realtime: audio_length_per_tok (0) must be 1..64"},
        {"stt.frontend.hop_length=0", "voxtral_realtime: frontend hop_length (0) must be 1..16000"},
        {"stt.frontend.sample_rate=0", "voxtral_realtime: frontend sample_rate must be positive"},
        {"stt.voxtral_realtime.decoder.intermediate_size=0", "voxtral_realtime: decoder hparams must be positive"},
        {"stt.voxtral_realtime.decoder.n_kv_heads=3", "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
        {"stt.voxtral_realtime.decoder.tie_word_embeddings=false", "voxtral_realtime: decoder expects tied lm_head"},
        {"stt.voxtral_realtime.decoder.hidden_act=\"gelu\"", "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
        {"stt.voxtral_realtime.encoder.hidden_act=\"relu\"", "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
        {"stt.voxtral_realtime.projector.hidden_act=\"silu\"", "voxtral_realtime: unsupported projector hidden_act \"silu\""},
        {"stt.voxtral_realtime.time.embed_dim=32", "voxtral_realtime: time_embed_dim (32) != dec_hidden (64)"},
        {"stt.frontend.type=\"fbank\"", "voxtral_realtime: unsupported frontend type \"fbank\""},
        {"stt.voxtral_realtime.decoder.vocab_size=500", "voxtral_realtime: tokenizer vocab (463) != decoder vocab_size (500)"},
        {"tokenizer.ggml.eos_token_id=null", "voxtral_realtime: tokenizer missing bos/eos id"},
        {"tokenizer.ggml.bos_token_id=463", "voxtral_realtime: tokenizer missing bos/eos id"},
        {"stt.voxtral_realtime.streaming_pad_token_id=463", "voxtral_realtime: invalid streaming_pad token id"},
        {"stt.voxtral_realtime.streaming_pad_token_id=4294967295", "voxtral_realtime: invalid streaming_pad token id"},
        {"stt.frontend.win_length=500", "voxtral_realtime: tensor \"frontend.window\" has 400 elements, expected 500"},
        {"-tensor:dec.time_embed.inv_freq", "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
        {"-tensor:enc.blocks.1.ffn.down.bias", "voxtral_realtime: missing tensor \"enc.blocks.1.ffn.down.bias\""},
        {"~tensor:dec.blocks.1.ada.linear_2.weight", "voxtral_realtime: tensor \"dec.blocks.1.ada.linear_2.weight\" shape mismatch"},
        {"f16:dec.blocks.1.ffn.up.weight", "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
        {"f16:enc.blocks.0.ffn.gate.weight", "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
        {"stt.voxtral_realtime.encoder.rms_norm_eps=-Infinity",
         "voxtral_realtime: \"stt.voxtral_realtime.encoder.rms_norm_eps\" (-inf) must be a finite number above zero"},
        {"stt.voxtral_realtime.decoder.rms_norm_eps=NaN",
         "voxtral_realtime: \"stt.voxtral_realtime.decoder.rms_norm_eps\" (nan) must be a finite number above zero"},
        {"stt.voxtral_realtime.encoder.n_layers=5000000",
         "voxtral_realtime: \"stt.voxtral_realtime.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
    };
    // Variants are written in table order, so variant_path(i) is the file for cases[i].
    ModelRecipe recipe;
    for (const Refusal& c : cases) recipe.variants.push_back({c.change});
    // A single tool run writes every variant.
    ASSERT_FALSE(make_model("refuse", recipe).empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A fresh capture for each case keeps one case's log from satisfying a later case's check.
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(variant_path("refuse", i).c_str(), nullptr, &m),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].change;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].change << "\n" << log.all();
    }
}

TEST(VoxtralRealtimeLoad, OptionalKeysTakeTheirDefaults) {
    ModelRecipe recipe;
    // Variant 0 drops two optional keys; variant 1 uses a swish encoder act and drops both
    // frontend tensors. Each must still load.
    recipe.variants = {{"stt.voxtral_realtime.streaming_pad_token_id=null",
                      "stt.voxtral_realtime.decoder.tie_word_embeddings=null"},
                     {"stt.voxtral_realtime.encoder.hidden_act=\"swish\"", "-tensor:frontend.window",
                      "-tensor:frontend.mel_filterbank"}};
    ASSERT_FALSE(make_model("accept", recipe).empty());
    for (size_t i = 0; i < recipe.variants.size(); ++i) {
        Loaded l;
        ASSERT_EQ(load(variant_path("accept", i), l), TRANSCRIBE_STATUS_OK) << i;
        // Only variant 0 checks the defaults: pad id 32 and tied embeddings.
        if (i == 0) {
            // The loaded handle is read as the family's Model through a static_cast to reach its
            // fields.
            const auto& m = *static_cast<const Model*>(l.model);
            EXPECT_EQ(m.pad_id, 32);
            EXPECT_TRUE(m.hparams.dec_tie_embeddings);
        }
    }
}

// A default-recipe model must report its capabilities, token ids and weights, and its sessions
// must build caches of the requested KV type.
TEST(VoxtralRealtimeLoad, ModelFieldsSessionAndCaches) {
    const std::string path = make_model("fields", {});
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    const auto& m = *static_cast<const Model*>(l.model);
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_TRUE(m.caps.streaming);
    EXPECT_TRUE(m.caps.realtime);
    // 4096 positions less the run's 73 padding tokens and the first, 40 ms a token.
    EXPECT_EQ(m.caps.max_audio_ms, (4096 - 1 - 73) * 40);
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_FALSE(m.decoder_profile.has_decoder);
    EXPECT_TRUE(transcribe_model_supports(l.model, 3));
    // Comparing the four ids as vectors prints all of them when any one differs.
    EXPECT_EQ((std::vector<int32_t>{m.bos_id, m.pad_id, m.eos_id, m.left_pad_tokens}),
              (std::vector<int32_t>{k_bos, k_pad, k_eos, 32}));
    EXPECT_EQ(m.hparams.n_vocab, k_vocab);
    EXPECT_EQ(m.hparams.default_delay_tokens, 6);
    for (const auto& b : m.weights.dec_blocks) EXPECT_NE(b.gate_up, nullptr);
    const auto& s = *static_cast<const Session*>(l.session);
    // This fixture's load sets no n_ctx, so 2048 comes from session init.
    EXPECT_EQ(s.kv.n_ctx, 2048);
    EXPECT_EQ(s.kv.k->type, GGML_TYPE_F32);
    EXPECT_EQ(s.ada.delay, -1);
    // Both AUTO and F16 must give an F16 K cache; each extra session is freed before the next is
    // made.
    for (int option : {TRANSCRIBE_KV_AUTO, TRANSCRIBE_KV_F16}) {
        transcribe_session* other = nullptr;
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.kv_type = option;
        ASSERT_EQ(transcribe_session_init(l.model, &p, &other), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(static_cast<Session*>(other)->kv.k->type, GGML_TYPE_F16);
        transcribe_session_free(other);
    }
    // Only the stream slot takes the family's extension.
    const uint32_t vrst = transcribe::voxtral_realtime::k_stream_ext_kind;
    // Four characters packed low byte first, the same layout as the family's kind; this model must
    // refuse it.
    const uint32_t msst = uint32_t('M') | uint32_t('S') << 8 | uint32_t('S') << 16 | uint32_t('T') << 24;
    EXPECT_EQ(vrst, 0x54535256u);
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(l.model, TRANSCRIBE_EXT_SLOT_STREAM, vrst));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(l.model, TRANSCRIBE_EXT_SLOT_RUN, vrst));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(l.model, TRANSCRIBE_EXT_SLOT_STREAM, msst));
}

// Seeded mutations of a tiny model's bytes: every load returns, refused or loaded.
TEST(VoxtralRealtimeLoad, MutatedFilesNeverCrash) {
    const std::string path = make_model("mutate_seed", {});
    ASSERT_FALSE(path.empty());
    std::ifstream in(path, std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    transcribe::testkit::LogCapture log;
    // The fixed seed makes the 150 mutated files the same on every run.
    std::mt19937 rng(20261213);
    const std::string work = std::string(VRT_WORK_DIR) + "/mutated.gguf";
    for (int i = 0; i < 150; ++i) {
        std::string b = seed;
        // Each case applies 1 to 4 mutations to a fresh copy of the good file.
        for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) {
            // Two picks in three land in the first 16 KiB, where the GGUF header and metadata
            // begin; the rest can land anywhere.
            const size_t header = std::min<size_t>(b.size(), 16384);
            const size_t at = (rng() % 3 != 0) ? rng() % header : rng() % b.size();
            // The mutation flips one bit, overwrites the byte with a random value, or truncates
            // the file at that offset.
            switch (rng() % 3) {
            case 0: b[at] = char(b[at] ^ (1 << (rng() % 8))); break;
            case 1: b[at] = char(rng()); break;
            default: b.resize(at);
            }
            // After a truncation to zero bytes, rng() % b.size() would divide by zero, so mutation
            // stops.
            if (b.empty()) break;
        }
        // trunc replaces the previous case's file.
        std::ofstream(work, std::ios::binary | std::ios::trunc).write(b.data(), std::streamsize(b.size()));
        transcribe_model* m = nullptr;
        const transcribe_status st = transcribe_model_load_file(work.c_str(), nullptr, &m);
        // OK must come with a non-null model, and every other status with null.
        EXPECT_EQ(st == TRANSCRIBE_STATUS_OK, m != nullptr) << "case " << i;
        transcribe_model_free(m);
    }
    // The mutated file is removed when the loop ends.
    std::remove(work.c_str());
}

} // namespace
