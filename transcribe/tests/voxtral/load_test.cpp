// Loading voxtral models: the refusal table over broken files, what a good file yields
// (capabilities, limits, control tokens, caches), and hostile bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "arch/voxtral/voxtral_model.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "voxtral_fixture.h"

namespace {

using namespace voxtral_test;
using transcribe::voxtral::VoxtralModel;
using transcribe::voxtral::VoxtralSession;

// An edit in the fixture's edit syntax, paired with the substring the refusal must log.
struct Refusal {
    const char* change;
    const char* message; // a part of the logged line
};

// Each row becomes variant i of one generated model, so row order must match the variant index.
// The numbers come from the fixture. Encoder d_model 32 with 2 heads gives head_dim 16, and 32 × 5
// = 160 feeds the projector, so downsample 3 expects 96. The vocabulary has 463 ids with bos 456,
// so 463 is one past the end. 3000000000 is above the 32-bit signed range and is refused as a
// wrong type.
TEST(VoxtralLoad, RefusesBrokenFiles) {
    const Refusal cases[] = {
        {"stt.voxtral.encoder.n_layers=null", "voxtral: required KV \"stt.voxtral.encoder.n_layers\" missing or wrong type"},
        {"stt.voxtral.decoder.rope_theta=7", "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
        {"stt.voxtral.decoder.tie_word_embeddings=\"yes\"", "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
        {"stt.frontend.chunk_length=\"1\"", "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
        {"stt.frontend.n_samples=3000000000", "voxtral: \"stt.frontend.n_samples\" has wrong type"},
        {"stt.voxtral.encoder.n_heads=0", "voxtral: encoder hparams must be positive"},
        {"stt.voxtral.encoder.n_heads=3", "voxtral: encoder d_model (32) not divisible by n_heads (3)"},
        {"stt.voxtral.encoder.head_dim=8", "voxtral: encoder head_dim (8) != d_model/n_heads (16)"},
        {"stt.voxtral.projector.downsample_factor=0", "voxtral: projector hparams must be positive"},
        {"stt.voxtral.projector.input_dim=128", "voxtral: projector input_dim (128) != enc_d_model*downsample (160)"},
        {"stt.voxtral.projector.downsample_factor=3", "voxtral: projector input_dim (160) != enc_d_model*downsample (96)"},
        {"stt.voxtral.decoder.n_kv_heads=0", "voxtral: decoder hparams must be positive"},
        {"stt.voxtral.decoder.n_kv_heads=3", "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"stt.voxtral.decoder.head_dim=15", "voxtral: decoder head_dim (15) must be even"},
        {"stt.voxtral.decoder.hidden_act=\"gelu\"", "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"stt.voxtral.encoder.activation=\"relu\"", "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"stt.voxtral.projector.hidden_act=\"silu\"", "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"stt.frontend.type=\"fbank\"", "voxtral: unsupported frontend type \"fbank\""},
        {"stt.frontend.hop_length=0", "voxtral: frontend hop_length must be positive"},
        {"stt.frontend.sample_rate=8000", "voxtral: frontend sample_rate 8000 is not supported (only 16000)"},
        {"stt.voxtral.decoder.vocab_size=500", "voxtral: tokenizer vocab (463) != decoder vocab_size (500)"},
        {"tokenizer.ggml.eos_token_id=null", "voxtral: GGUF tokenizer has no eos_token_id"},
        {"tokenizer.ggml.eos_token_id=463", "voxtral: bos/eos id (456/463) outside the vocabulary (463)"},
        {"stt.voxtral.audio_token_id=463", "voxtral: audio_token_id (463) outside the vocabulary (463)"},
        {"tokenizer.ggml.bos_token_id=null", "voxtral: tokenizer missing bos/eos id"},
        {"stt.frontend.win_length=500", "voxtral: tensor \"frontend.window\" has 400 elements, expected 500"},
        {"-tensor:dec.output.weight", "voxtral: missing tensor \"dec.output.weight\""},
        {"~tensor:dec.blocks.1.attn.k.weight", "voxtral: tensor \"dec.blocks.1.attn.k.weight\" shape mismatch"},
        {"~tensor:enc.pos_emb.weight", "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch"},
        {"-tensor:enc.blocks.0.attn.q.bias", "voxtral: missing tensor \"enc.blocks.0.attn.q.bias\""},
        {"stt.voxtral.decoder.rms_norm_eps=NaN",
         "voxtral: \"stt.voxtral.decoder.rms_norm_eps\" (nan) must be a finite number above zero"},
        {"stt.voxtral.decoder.n_layers=5000000",
         "voxtral: \"stt.voxtral.decoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
        // Every run pads to whole chunks: a chunk of 2^28 samples would make one second cost gigabytes.
        {"stt.frontend.n_samples=268435456", "voxtral: \"stt.frontend.n_samples\" (268435456) must be in [1, 16159]"},
        // The 50-row position table takes chunks of 99 or 100 frames, not the 30 s default.
        {"stt.frontend.nb_max_frames=200", "voxtral: \"stt.frontend.nb_max_frames\" (200) must be in [99, 100]"},
        {"stt.frontend.chunk_length=null && stt.frontend.n_samples=null && stt.frontend.nb_max_frames=null",
         "voxtral: \"stt.frontend.nb_max_frames\" (3000) must be in [99, 100]"},
    };
    ModelRecipe recipe;
    // split_edits turns one change string into its edit list; "&&" in the last row joins three
    // edits into one variant.
    for (const Refusal& c : cases) recipe.variants.push_back(transcribe::testkit::split_edits(c.change));
    // An empty path means the fixture could not write the model file.
    ASSERT_FALSE(make_model("refuse", recipe).empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        // Every variant must fail as a GGUF load error and leave the output pointer null. The
        // change string is printed so a failing row can be identified.
        EXPECT_EQ(transcribe_model_load_file(variant_path("refuse", i).c_str(), nullptr, &m),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].change;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].change << "\n" << log.all();
    }
}

// Rewriting the text of piece 461 leaves no piece spelled exactly "[TRANSCRIBE]", and the loader
// must name that token.
TEST(VoxtralLoad, MissingControlTokenIsNamed) {
    ModelRecipe recipe;
    recipe.variants = {{"piece:461=[TRANSCRIBE_]"}};
    ASSERT_FALSE(make_model("no_transcribe", recipe).empty());
    transcribe::testkit::LogCapture log;
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(variant_path("no_transcribe", 0).c_str(), nullptr, &m),
              TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("voxtral: control token \"[TRANSCRIBE]\" not in tokenizer")) << log.all();
}

// Each variant drops or swaps one thing the loader treats as optional. These are the tie flag,
// swish for silu, the window and filterbank tensors, and the explicit sample and frame counts.
// Every variant must still load.
TEST(VoxtralLoad, AcceptsOptionalAndAlternativeKeys) {
    ModelRecipe recipe;
    recipe.variants = {{"stt.voxtral.decoder.tie_word_embeddings=null"},
                     {"stt.voxtral.decoder.hidden_act=\"swish\""},
                     {"-tensor:frontend.window", "-tensor:frontend.mel_filterbank"},
                     {"stt.frontend.n_samples=null", "stt.frontend.nb_max_frames=null"}};
    ASSERT_FALSE(make_model("accept", recipe).empty());
    for (size_t i = 0; i < recipe.variants.size(); ++i) {
        Loaded l;
        // Only the first edit of the variant is printed to identify it.
        EXPECT_EQ(load(variant_path("accept", i), l), TRANSCRIBE_STATUS_OK) << recipe.variants[i][0];
    }
    Loaded l;
    ASSERT_EQ(load(variant_path("accept", 3), l), TRANSCRIBE_STATUS_OK);
    const auto& vm = *static_cast<const VoxtralModel*>(l.model);
    // Samples from the chunk's seconds, frames from its samples.
    EXPECT_EQ(transcribe::voxtral::chunk_geometry(vm.hparams).samples, 16000);
    EXPECT_EQ(transcribe::voxtral::chunk_geometry(vm.hparams).frames, 100);
    EXPECT_EQ(vm.caps.max_audio_ms, 0); // no nb_max_frames
}

// Checks what a plain fixture file yields. kv_values_per_token follows n_kv_heads × head_dim ×
// n_layers × 2 for K and V, as in the next test, here 2 × 16 × 2 × 2.
TEST(VoxtralLoad, ModelFieldsSessionAndCaches) {
    const std::string path = make_model("fields", {});
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    const auto& vm = *static_cast<const VoxtralModel*>(l.model);
    EXPECT_EQ(vm.variant, "voxtral-mini-3b-2507");
    EXPECT_EQ(vm.caps.sample_rate, 16000);
    EXPECT_TRUE(vm.caps.translate);
    EXPECT_EQ(vm.caps.timestamps, 0);
    EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_INSTRUCT));
    EXPECT_TRUE(transcribe_model_supports(l.model, 3));
    // (600 - 464) positions at 100 ms per audio token.
    EXPECT_EQ(vm.caps.max_audio_ms, 13600);
    EXPECT_TRUE(vm.decoder_profile.has_decoder);
    EXPECT_DOUBLE_EQ(vm.decoder_profile.ms_per_frame, 100.0);
    EXPECT_EQ(vm.decoder_profile.prompt_tokens, 16);
    EXPECT_EQ(vm.decoder_profile.min_token_budget, 448);
    EXPECT_EQ(vm.decoder_profile.kv_values_per_token, 2 * 16 * 2 * 2);
    const auto& sp = vm.specials;
    EXPECT_EQ((std::vector<int32_t>{sp.bos, sp.inst, sp.begin_audio, sp.inst_end, sp.transcribe, sp.eos}),
              (std::vector<int32_t>{k_bos, k_inst, k_begin_audio, k_inst_end, k_transcribe, k_eos}));
    for (const auto& b : vm.weights.dec_blocks) EXPECT_NE(b.gate_up, nullptr);
    const auto& s = *static_cast<const VoxtralSession*>(l.session);
    EXPECT_EQ(s.kv_cache.n_ctx, 4096);
    // F32 was asked for at load, and both AUTO and F16 must give F16 caches.
    EXPECT_EQ(s.kv_cache.k->type, GGML_TYPE_F32);
    for (int option : {TRANSCRIBE_KV_AUTO, TRANSCRIBE_KV_F16}) {
        transcribe_session* other = nullptr;
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.kv_type = option;
        ASSERT_EQ(transcribe_session_init(l.model, &p, &other), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(static_cast<VoxtralSession*>(other)->kv_cache.k->type, GGML_TYPE_F16);
        transcribe_session_free(other);
    }
    // A 16-byte record has no context limit.
    transcribe_session_params p16;
    transcribe_session_params_init(&p16);
    p16.struct_size = 16;
    // n_ctx is set to 800 only to show that a record declared as 16 bytes does not pass it to the
    // session.
    p16.n_ctx = 800;
    transcribe_session* small = nullptr;
    ASSERT_EQ(transcribe_session_init(l.model, &p16, &small), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(small->n_ctx, 0);
    transcribe_session_free(small);
}

// Uses the released model's sizes. A 160-sample hop at 16 kHz is 10 ms per frame. 3000 frames map
// to 1500 positions, and 4 positions make one audio token, so one token is 80 ms. Then (4560 −
// 464) × 80 = 327680, and with only 464 positions nothing is left for audio.
TEST(VoxtralLoad, AudioLimitsOfTheReleasedGeometry) {
    transcribe::voxtral::VoxtralHParams hp;
    hp.dec_max_positions = 4560;
    hp.enc_max_source_positions = 1500;
    hp.proj_downsample = 4;
    hp.fe.nb_max_frames = 3000;
    hp.fe.hop_length = 160;
    hp.fe.sample_rate = 16000;
    hp.dec_n_kv_heads = 8;
    hp.dec_head_dim = 128;
    hp.dec_n_layers = 30;
    EXPECT_EQ(transcribe::voxtral::voxtral_max_audio_ms(hp), 327680);
    transcribe::DecoderProfile b;
    transcribe::voxtral::fill_decoder_budget(hp, b);
    EXPECT_DOUBLE_EQ(b.ms_per_frame, 80.0);
    EXPECT_EQ(b.max_positions, 4560);
    EXPECT_EQ(b.kv_values_per_token, 8 * 128 * 30 * 2);
    hp.dec_max_positions = 464;
    EXPECT_EQ(transcribe::voxtral::voxtral_max_audio_ms(hp), 0);
}

// Seeded mutations of a tiny model's bytes: every load returns, refused or loaded.
TEST(VoxtralLoad, MutatedFilesNeverCrash) {
    const std::string path = make_model("mutate_seed", {});
    ASSERT_FALSE(path.empty());
    std::ifstream in(path, std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    transcribe::testkit::LogCapture log;
    // The fixed seed makes the 150 mutated files the same on every run.
    std::mt19937 rng(20261213);
    const std::string work = std::string(VOXTRAL_WORK_DIR) + "/mutated.gguf";
    for (int i = 0; i < 150; ++i) {
        std::string b = seed;
        // Most of the file is tensor data; aim two thirds of the changes at the header.
        for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) {
            const size_t header = std::min<size_t>(b.size(), 16384);
            // Two draws in three land in the first 16 KiB, or in the whole file if it is shorter.
            const size_t at = (rng() % 3 != 0) ? rng() % header : rng() % b.size();
            // The four mutations are: flip one bit, overwrite one byte, truncate at the position,
            // or write the 32-bit value 0x80000000 in native byte order.
            switch (rng() % 4) {
            case 0: b[at] = char(b[at] ^ (1 << (rng() % 8))); break;
            case 1: b[at] = char(rng()); break;
            case 2: b.resize(at); break;
            default: {
                const uint32_t big = 0x80000000u;
                // Near the end the length is clamped to the bytes left, so only the leading bytes
                // of the value are copied.
                b.replace(at, std::min<size_t>(4, b.size() - at), reinterpret_cast<const char*>(&big),
                          std::min<size_t>(4, b.size() - at));
            }
            }
            // A truncation to zero bytes leaves nothing to mutate, so that file is written empty.
            if (b.empty()) break;
        }
        std::ofstream(work, std::ios::binary | std::ios::trunc).write(b.data(), std::streamsize(b.size()));
        transcribe_model* m = nullptr;
        const transcribe_status st = transcribe_model_load_file(work.c_str(), nullptr, &m);
        // The status and the model pointer must agree: OK exactly when a model came back.
        EXPECT_EQ(st == TRANSCRIBE_STATUS_OK, m != nullptr) << "case " << i;
        transcribe_model_free(m);
    }
    std::remove(work.c_str());
}

} // namespace
