// Loading funasr_nano files: what a file must get right, defaults, limits and sessions.
#include <gtest/gtest.h>

#include <iterator>

#include "arch/arch.h"
#include "arch/funasr_nano/funasr_model.h"
#include "funasr_fixture.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "mutation_run.h"

namespace {

using namespace funasr_test;
namespace fn = transcribe::funasr_nano;

// Every change here fails the load with GGUF_LOAD_ERROR and a null model, and the log must contain
// the listed line, which may be only a fragment of the message. Edits joined by && apply together.
// In the tokens case the vocabulary is cut to two pieces with no token types and no eos, and the
// failure expected is the missing chat-template piece.
TEST(FunAsrNanoLoad, RefusesBrokenFiles) {
    struct Case {
        const char* change;
        const char* line;
    };
    const Case cases[] = {
        {"stt.funasr_nano.encoder.n_blocks=1", "funasr_nano: encoder hparams invalid (n_blocks=1"},
        {"stt.funasr_nano.encoder.kernel_size=6", "kernel=6 \xE2\x80\x94 kernel must be positive and odd)"},
        {"stt.frontend.hop_length=0", "funasr_nano: frontend dimensions must be positive"},
        {"stt.frontend.lfr_n=0", "funasr_nano: frontend dimensions must be positive"},
        {"stt.frontend.win_length=0", "funasr_nano: frontend dimensions must be positive"},
        {"stt.frontend.sample_rate=22050", "funasr_nano: frontend sample_rate 22050 is not 16000"},
        {"stt.funasr_nano.encoder.d_input=23", "funasr_nano: encoder d_input (23) must equal num_mels (8)"},
        {"stt.funasr_nano.encoder.attention_type=\"full\"", "funasr_nano: unsupported encoder attention type \"full\""},
        {"stt.funasr_nano.adaptor.d_head=5", "funasr_nano: adaptor llm_dim (16) != n_heads (2) * d_head (5)"},
        {"stt.funasr_nano.adaptor.activation=\"gelu\"", "funasr_nano: unsupported adaptor activation \"gelu\""},
        {"stt.funasr_nano.decoder.n_kv_heads=0", "funasr_nano: decoder hparams must be positive"},
        {"stt.funasr_nano.decoder.n_kv_heads=3", "funasr_nano: dec n_heads (2) not divisible by n_kv_heads (3)"},
        {"stt.funasr_nano.decoder.activation=\"gelu\"", "funasr_nano: unsupported decoder activation \"gelu\""},
        {"stt.funasr_nano.decoder.tie_word_embeddings=false", "decoder.tie_word_embeddings=false is not supported"},
        {"stt.funasr_nano.adaptor.encoder_dim=15", "funasr_nano: adaptor.encoder_dim (15) != encoder.d_model (16)"},
        {"stt.frontend.apply_cmvn=true", "funasr_nano: stt.frontend.apply_cmvn=true is not supported"},
        {"stt.frontend.normalize=\"per_feature\"", "funasr_nano: unsupported frontend normalize \"per_feature\""},
        {"stt.funasr_nano.decoder.vocab_size=263", "funasr_nano: tokenizer vocab (262) != decoder vocab_size (263)"},
        {"tokenizer.ggml.eos_token_id=null", "funasr_nano: GGUF tokenizer has no eos_token_id"},
        {"tokenizer.ggml.tokens=[\"a\", \"b\"] && tokenizer.ggml.token_type=null && tokenizer.ggml.eos_token_id=null",
         "funasr_nano: chat-template piece \"<|im_start|>\" not in tokenizer"},
        {"tensor:dec.token_embd.weight=[263, 16]", "funasr_nano: dec.token_embd.weight ne[1]=263, expected 262"},
        {"tensor:dec.token_embd.weight=null", "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"tensor:dec.layers.1.ffn.up.weight@f16=[24, 16]", "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        {"tensor:adaptor.blocks.1.attn.v.bias=null", "missing tensor \"adaptor.blocks.1.attn.v.bias\""},
        {"tensor:enc.encoders0.0.attn.qkv.weight=[48, 25]",
         "tensor \"enc.encoders0.0.attn.qkv.weight\" shape mismatch"},
        {"stt.funasr_nano.adaptor.layer_norm_eps=-Infinity",
         "funasr_nano: \"stt.funasr_nano.adaptor.layer_norm_eps\" (-inf) must be a finite number above zero"},
        {"stt.funasr_nano.decoder.rms_norm_eps=NaN",
         "funasr_nano: \"stt.funasr_nano.decoder.rms_norm_eps\" (nan) must be a finite number above zero"},
        {"stt.funasr_nano.encoder.n_blocks=5000000",
         "funasr_nano: \"stt.funasr_nano.encoder.n_blocks\" (5000000) must be at least 0 and at most the file's"},
    };
    ModelRecipe recipe;
    // Each change string becomes the edit list of one variant, so variant i belongs to cases[i].
    for (const Case& c : cases) recipe.variants.push_back(transcribe::testkit::split_edits(c.change));
    const std::string path = make_model("refuse", recipe);
    ASSERT_FALSE(path.empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        transcribe::testkit::LogCapture log;
        // Starts null so the check below shows the failed load handed back no model.
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(variant_path(path, i).c_str(), nullptr, &m),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].change;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(cases[i].line)) << cases[i].change << "\n" << log.all();
    }
}

TEST(FunAsrNanoLoad, DefaultsCapabilitiesAndLimits) {
    // The base file has no adaptor blocks and no tp blocks. Variant 0 renames the variant and sets
    // max_position_embeddings to 304. Variant 1 sets it to 305 and lfr_n to 6.
    ModelRecipe recipe;
    recipe.sets = {"stt.funasr_nano.adaptor.n_blocks=0", "stt.funasr_nano.encoder.tp_blocks=0"};
    recipe.variants = {{"stt.variant=\"fun-asr-mlt-nano-2512\"", "stt.funasr_nano.decoder.max_position_embeddings=304"},
                     {"stt.funasr_nano.decoder.max_position_embeddings=305", "stt.frontend.lfr_n=6"}};
    const std::string path = make_model("defaults", recipe);
    ASSERT_FALSE(path.empty());
    Loaded m;
    ASSERT_EQ(load(path, m), TRANSCRIBE_STATUS_OK);
    const auto* fm = dynamic_cast<const fn::FunAsrNanoModel*>(m.model);
    ASSERT_NE(fm, nullptr);
    EXPECT_EQ(fm->variant, "fun-asr-nano-2512");
    // Zero adaptor blocks leave the adaptor weight list empty rather than failing the load.
    EXPECT_TRUE(fm->weights.adaptor.empty());
    EXPECT_EQ(fm->chat.im_start, k_im_start);
    EXPECT_EQ(fm->chat.im_end, k_im_end);
    EXPECT_EQ(fm->chat.newline, k_newline);
    EXPECT_EQ(fm->hparams.eos_id, k_im_end);
    EXPECT_EQ(m.model->features & 0xA8, 0xA8u);
    EXPECT_DOUBLE_EQ(fm->ms_per_audio_token, 160.0); // 8 x 2 frames of 10 ms
    for (const auto& l : fm->weights.layers) ASSERT_NE(l.gate_up, nullptr);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.model, &caps), TRANSCRIBE_STATUS_OK);
    // 160 ms per audio token times 2048 - 304 = 1744 tokens gives 279040 ms. The 2048 is the KV
    // cache size the session gets below.
    EXPECT_EQ(caps.max_audio_ms, 160 * (2048 - 304));

    Loaded small, limit;
    ASSERT_EQ(load(variant_path(path, 0), small), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(small.model->variant, "fun-asr-mlt-nano-2512");
    ASSERT_EQ(transcribe_model_get_capabilities(small.model, &caps), TRANSCRIBE_STATUS_OK);
    // Variant 0, with the mlt name and 304 positions, reports 0. Variant 1, with 305 positions and
    // lfr_n 6, reports a cap of 480 ms.
    EXPECT_EQ(caps.max_audio_ms, 0);
    ASSERT_EQ(load(variant_path(path, 1), limit), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_model_get_capabilities(limit.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.max_audio_ms, 480);

    // A model carrying the whisper arch must be refused by this family's init_context with
    // INVALID_ARGUMENT.
    transcribe_model other;
    other.arch = &transcribe::whisper::arch;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    transcribe_session* s = nullptr;
    EXPECT_EQ(fn::init_context(&other, &sp, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // With struct_size cut to 16 bytes, the n_ctx of 77 is not taken up: the session reports 0 and
    // its KV cache still gets 2048.
    sp.struct_size = 16;
    sp.n_ctx = 77;
    ASSERT_EQ(fn::init_context(m.model, &sp, &s), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->n_ctx, 0);
    EXPECT_EQ(dynamic_cast<fn::FunAsrNanoSession*>(s)->kv.n_ctx, 2048);
    // s was made outside Loaded, so it is freed here by hand.
    transcribe_session_free(s);
}

} // namespace

namespace {

TEST(FunAsrNanoLoad, MutatedFilesNeverCrash) {
    funasr_test::ModelRecipe recipe;
    // Planting im_end means any mutant that still loads ends its decode at once, which keeps each
    // of the runs short.
    recipe.plant_token = funasr_test::k_im_end; // loaded mutants end their decode at once
    const std::string path = funasr_test::make_model("mutation_seed", recipe);
    ASSERT_FALSE(path.empty());
    transcribe_log_set(nullptr, nullptr);
    // 150 mutants are derived from a fixed seed, and each is run on 8000 samples of noise.
    // mismatched must stay 0, and at least one mutant must load, so the runs reach past the
    // loader's refusals.
    const auto r = transcribe::testkit::run_seeded_mutations(path, 150, 20261215, funasr_test::noise(8000, 1));
    EXPECT_EQ(r.mismatched, 0);
    EXPECT_GT(r.loaded, 0);
}

} // namespace
