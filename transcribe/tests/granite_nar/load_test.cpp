// Loading granite_speech_nar files: capabilities, budget, defaults, and one table of refusals.
#include <gtest/gtest.h>

#include "arch/granite_nar/granite_nar_model.h"
#include "fixture.h"
#include "log_capture.h"
#include "mutation_run.h"
#include "scoped_env.h"

namespace {

using namespace granite_nar_test;
using transcribe::testkit::LogCapture;
namespace gn = transcribe::granite_nar;

// Prefixes for edits that set encoder, projector and text-model keys, in the "op:key=type:value"
// form the tool reads.
const std::string E = "set:stt.granite_nar.encoder.", Pj = "set:stt.granite_nar.projector.",
                  Tx = "set:stt.granite_nar.text.";

TEST(GraniteNarLoad, CapabilitiesBudgetAndDefaults) {
    // Variant 0 removes layer_indices and bpe_blank_id. It also shrinks the projector to one
    // encoder layer: a layer count of 1, the second layer norm dropped, and layer_projector
    // reshaped to 32x32. Variant 1 removes the BPE head, both its size and its tensors, and cuts
    // text positions to 256.
    const std::string path =
        make_model("load_ok", {},
                   {{"remove:stt.granite_nar.encoder.layer_indices", Pj + "num_encoder_layers=u32:1",
                     "drop:prj.layer_norms.1.weight", "drop:prj.layer_norms.1.bias",
                     "reshape:prj.layer_projector.weight=32,32", "remove:stt.granite_nar.encoder.bpe_blank_id"},
                    {E + "bpe_output_dim=u32:0", "drop:enc.ctc_bpe.weight", "drop:enc.ctc_bpe.bias",
                     Tx + "max_position_embeddings=u32:256"}});
    ASSERT_FALSE(path.empty());
    transcribe::testkit::TinySession l;
    ASSERT_EQ(l.load(path, 1), TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_NONE);
    // block 6 x hop 160 x ((512 - 256) / 3) x 2000 / 16000
    EXPECT_EQ(caps.max_audio_ms, 6 * 160 * (256 / 3) * 2000 / 16000);
    const auto& m = static_cast<const gn::GraniteNarModel&>(*l.model);
    EXPECT_EQ(m.variant, "granite-speech-nar");
    // These values come from the tiny file unedited. The eos id 257 is the last entry of the
    // 258-token vocabulary named in the refusals below.
    EXPECT_EQ(m.hparams.self_cond_layer, 3);
    EXPECT_EQ(m.hparams.eos_id, 257);
    EXPECT_TRUE(m.decoder_profile.has_decoder);
    EXPECT_EQ(m.decoder_profile.prompt_tokens, 0);
    EXPECT_EQ(m.decoder_profile.min_token_budget, 256);
    // This works out to 40 ms per frame at 16000 Hz.
    EXPECT_DOUBLE_EQ(m.decoder_profile.ms_per_frame, 160.0 * 2.0 * 2.0 * 1000.0 / 16000);
    // This works out to 64 values per token.
    EXPECT_EQ(m.decoder_profile.kv_values_per_token, 2 * 8 * 2 * 2);
    const auto& s = static_cast<const gn::GraniteNarSession&>(*l.session);
    // By default the encoder runs without flash attention and the decoder with it. Forcing the
    // flash environment variable further down turns the encoder's on as well.
    EXPECT_FALSE(s.flash_enc);
    EXPECT_TRUE(s.flash_dec);

    {
        // Without layer_indices the last block alone is captured; without bpe_blank_id the blank is 0.
        LogCapture log;
        transcribe::testkit::TinySession last_only;
        ASSERT_EQ(last_only.load(variant_path("load_ok", 0), 1), TRANSCRIBE_STATUS_OK);
        const auto& hp = static_cast<const gn::GraniteNarModel&>(*last_only.model).hparams;
        // When the index list is absent, the single entry -1 selects the last block. The log must
        // name the missing blank key, which then defaults to 0.
        EXPECT_EQ(hp.layer_indices, std::vector<int32_t>{-1});
        EXPECT_EQ(hp.bpe_blank_id, 0);
        EXPECT_TRUE(log.contains("stt.granite_nar.encoder.bpe_blank_id")) << log.all();
    }
    transcribe::testkit::TinySession no_bpe;
    ASSERT_EQ(no_bpe.load(variant_path("load_ok", 1), 1), TRANSCRIBE_STATUS_OK);
    // With no BPE head, its weight stays null and the audio limit becomes 0. The decoder is still
    // reported as present.
    EXPECT_EQ(static_cast<const gn::GraniteNarModel&>(*no_bpe.model).weights.bpe_w, nullptr);
    EXPECT_EQ(no_bpe.model->caps.max_audio_ms, 0);
    EXPECT_TRUE(no_bpe.model->decoder_profile.has_decoder);
    {
        transcribe::testkit::ScopedEnv off("TRANSCRIBE_FORCE_FLASH", "1");
        transcribe::testkit::TinySession forced;
        ASSERT_EQ(forced.load(path, 1), TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(static_cast<const gn::GraniteNarSession&>(*forced.session).flash_enc);
    }
}

// Following the capability test's formula, 15 x 160 x ((4096 - 256) / 3) x 2000 / 16000 = 384000.
// A downsample rate of 16 exceeds the block size of 15 and gives 0. With only 256 positions, (256
// - 256) / 3 = 0 blocks fit, which also gives 0.
TEST(GraniteNarLoad, MaxAudioFollowsBlocksAndPositions) {
    gn::GraniteNarHParams hp;
    hp.prj_block_size = 15;
    hp.prj_downsample_rate = 5;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    hp.text_max_positions = 4096;
    EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), 384000);
    hp.prj_downsample_rate = 16;
    EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), 0);
    hp.prj_downsample_rate = 0; // three tokens per block
    EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), 384000);
    hp.text_max_positions = 256;
    EXPECT_EQ(gn::granite_nar_max_audio_ms(hp), 0);
}

TEST(GraniteNarLoad, RefusedFiles) {
    struct Case {
        std::vector<std::string> edits;
        const char* message;
    };
    // Each case's edits become one variant file, and its message is matched as a substring of the
    // log. The numbers in the messages reflect the tiny file. Downsample_rate must lie between 1
    // and the block size of 6. The context size needs relative distances up to max_pos_emb 8. The
    // encoder input must be twice the 8 mels, and the vocabulary has 258 tokens.
    const std::vector<Case> cases = {
        {{E + "layer_indices=arr_str:[\"1\"]"}, "granite_nar: encoder.layer_indices wrong type"},
        {{"set:stt.granite_nar.ctc_chars=arr_i32:[1]"}, "granite_nar: ctc_chars wrong type"},
        {{Pj + "num_encoder_layers=u32:3"}, "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
        {{Pj + "llm_dim=u32:16"}, "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
        {{"remove:stt.granite_nar.text.rope_theta"}, "stt.granite_nar.text.rope_theta"},
        {{E + "hidden=str:wide"}, "stt.granite_nar.encoder.hidden"},
        {{E + "context_size=u32:0"}, "granite_nar: encoder sizes must be positive"},
        {{Pj + "downsample_rate=u32:0"}, "granite_nar: projector downsample_rate (0) must be between 1 and block_size (6)"},
        {{Pj + "downsample_rate=u32:7"}, "granite_nar: projector downsample_rate (7) must be between 1 and block_size (6)"},
        {{E + "context_size=u32:10"}, "granite_nar: context_size (10) needs relative distances beyond max_pos_emb (8)"},
        {{Tx + "n_kv_heads=u32:3"}, "granite_nar: text n_heads (4) not divisible by n_kv_heads (3)"},
        {{E + "input_dim=u32:20"}, "granite_nar: encoder.input_dim (20) is not twice the front end's num_mels (8)"},
        {{E + "conv_kernel_size=u32:4"}, "granite_nar: conv_kernel_size 4 is even"},
        {{Pj + "encoder_dim=u32:16"}, "granite_nar: projector encoder_dim (16) != encoder hidden (32)"},
        {{E + "bpe_output_dim=u32:300"}, "granite_nar: BPE head has 300 classes, more than the 258-token vocabulary"},
        {{E + "n_layers=u32:5000"}, "granite_nar: layer counts above 4096"},
        {{"set:stt.frontend.sample_rate=u32:8000"}, "granite_nar: front-end sample rate 8000 is not 16000"},
        {{Tx + "vocab_size=u32:259"}, "granite_nar: tokenizer vocab (258) != dec_vocab_size (259)"},
        {{"remove:tokenizer.ggml.eos_token_id"}, "granite_nar: tokenizer has no eos_token_id"},
        {{"reshape:prj.query=1,4,32"}, "tensor \"prj.query\" shape mismatch"},
        {{"drop:enc.ctc_bpe.bias"}, "missing tensor \"enc.ctc_bpe.bias\""},
        {{"drop:prj.layer_norms.1.weight"}, "missing tensor \"prj.layer_norms.1.weight\""},
        {{"reshape:frontend.window=32"}, "\"frontend.window\" has 32 elements"},
        {{Tx + "n_layers=u32:0"}, "granite_nar: \"stt.granite_nar.text.n_layers\" (0) must be at least 1 and at most"},
        {{E + "bpe_pool_window=u32:2147483647"},
         "granite_nar: \"stt.granite_nar.encoder.bpe_pool_window\" (2147483647) must be in [0, 65536]"},
        {{Pj + "layernorm_eps=f32:nan"},
         "granite_nar: \"stt.granite_nar.projector.layernorm_eps\" (nan) must be a finite number above zero"},
        {{Tx + "rms_norm_eps=f32:-inf"},
         "granite_nar: \"stt.granite_nar.text.rms_norm_eps\" (-inf) must be a finite number above zero"},
    };
    std::vector<std::vector<std::string>> variants;
    for (const Case& c : cases) variants.push_back(c.edits);
    // All refusal variants are written in one tool run. An empty path means the tool failed, so
    // the loop would test nothing.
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
TEST(GraniteNarLoad, SeededMutationsNeverCrash) {
    const std::string path = make_model("mutation_seed");
    ASSERT_FALSE(path.empty());
    transcribe_log_set(nullptr, nullptr);
    const auto r = transcribe::testkit::run_seeded_mutations(path, 120, 20261227, audio(4000, 1));
    EXPECT_EQ(r.mismatched, 0);
    EXPECT_GT(r.loaded, 0);
}

} // namespace
