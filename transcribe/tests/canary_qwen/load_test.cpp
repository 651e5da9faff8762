// Loading canary_qwen models: the refusal table over broken files, what a good file yields
// (capabilities, limits, chat pieces and fixed prompt, caches), and the load-time rewrites of
// the weights (folded batch norms, F32 copies of F16 and BF16 weights).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "canary_qwen_fixture.h"
#include "log_capture.h"

namespace {

using namespace canary_qwen_test;
using transcribe::canary_qwen::CanaryQwenModel;
using transcribe::canary_qwen::CanaryQwenSession;

// change is one edit that make_model hands to the tool for a single variant file; message is
// looked for in the captured log.
struct Refusal {
    const char* change;
    const char* message; // a part of the logged line
};

// Cases with -tensor: expect a missing-tensor line and cases with ~tensor: a shape mismatch; the
// others edit one key or tokenizer piece.
TEST(CanaryQwenLoad, RefusesBrokenFiles) {
    const Refusal cases[] = {
        {"stt.canary_qwen.encoder.n_layers=null",
         "canary_qwen: required KV \"stt.canary_qwen.encoder.n_layers\" missing or wrong type"},
        {"stt.canary_qwen.decoder.rope_theta=7",
         "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
        {"stt.frontend.pad_mode=null", "canary_qwen: required KV \"stt.frontend.pad_mode\" missing or wrong type"},
        {"stt.canary_qwen.perception.audio_locator_id=null",
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"stt.canary_qwen.perception.audio_locator_id=\"x\"",
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"stt.canary_qwen.perception.audio_locator_id=-1", "canary_qwen: audio_locator_id must be >= 0"},
        {"stt.canary_qwen.perception.audio_locator_id=400",
         "canary_qwen: audio_locator_id (400) outside the vocabulary (400)"},
        {"stt.canary_qwen.decoder.n_kv_heads=3",
         "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
        {"stt.canary_qwen.decoder.n_kv_heads=0",
         "canary_qwen: dec.n_heads (4) and dec.n_kv_heads (0) must be positive"},
        {"stt.canary_qwen.decoder.head_dim=8", "canary_qwen: dec.n_heads(4) * dec.head_dim(8) != dec.hidden(64)"},
        {"stt.canary_qwen.perception.output_dim=32",
         "canary_qwen: perception.output_dim(32) must equal dec.hidden(64) for direct concat into LM embedding stream"},
        {"stt.canary_qwen.encoder.subsampling_factor=4",
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"stt.frontend.num_mels=80", "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        {"stt.canary_qwen.encoder.n_heads=0",
         "canary_qwen: enc.d_model (32) must be divisible by a positive enc.n_heads (0)"},
        // A layer count that loaded and then aborted the first run, and one the file
        // cannot back, refused before any per-layer array is made.
        {"stt.canary_qwen.encoder.n_layers=0",
         "canary_qwen: \"stt.canary_qwen.encoder.n_layers\" (0) must be at least 1"},
        {"stt.canary_qwen.encoder.n_layers=5000000",
         "canary_qwen: \"stt.canary_qwen.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
        {"stt.canary_qwen.encoder.conv_kernel=6",
         "canary_qwen: encoder conv_kernel (6) does not fit its padding (4)"},
        {"stt.canary_qwen.encoder.n_heads=3",
         "canary_qwen: enc.d_model (32) must be divisible by a positive enc.n_heads (3)"},
        {"stt.canary_qwen.decoder.vocab_size=500", "canary_qwen: tokenizer vocab (400) != decoder vocab_size (500)"},
        {"tokenizer.ggml.eos_token_id=null", "canary_qwen: GGUF tokenizer has no eos_token_id"},
        {"piece:257=assist", "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        {"piece:397=<|im_begin|>", "canary_qwen: chat-template piece \"<|im_start|>\" not in tokenizer"},
        {"stt.frontend.win_length=500", "canary_qwen: tensor \"frontend.window\" has 400 elements, expected 500"},
        {"-tensor:dec.blocks.1.attn.k_norm.weight", "canary_qwen: missing tensor \"dec.blocks.1.attn.k_norm.weight\""},
        {"-tensor:enc.blocks.1.conv.bn.running_var",
         "canary_qwen: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"~tensor:enc.blocks.0.conv.depthwise.weight",
         "canary_qwen: tensor \"enc.blocks.0.conv.depthwise.weight\" shape mismatch"},
        {"~tensor:enc.proj.weight", "canary_qwen: tensor \"enc.proj.weight\" shape mismatch"},
        {"-tensor:dec.output_norm.weight", "canary_qwen: missing tensor \"dec.output_norm.weight\""},
        {"stt.canary_qwen.decoder.rms_norm_eps=NaN",
         "canary_qwen: \"stt.canary_qwen.decoder.rms_norm_eps\" (nan) must be a finite number above zero"},
        {"stt.canary_qwen.decoder.n_layers=0",
         "canary_qwen: \"stt.canary_qwen.decoder.n_layers\" (0) must be at least 1 and at most the file's"},
    };
    ModelRecipe recipe;
    // Each case gets its own one-change variant, so cases[i] is always tested against the file
    // variant_path gives for i.
    for (const Refusal& c : cases) recipe.variants.push_back({c.change});
    ASSERT_FALSE(make_model("refuse", recipe).empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        // Every broken file must fail with the GGUF load status and leave the output model null,
        // so nothing is handed out half-built.
        EXPECT_EQ(transcribe_model_load_file(variant_path("refuse", i).c_str(), nullptr, &m),
                  TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].change;
        EXPECT_EQ(m, nullptr);
        // The expected message is matched as a part of the captured log, and on failure the whole
        // log is printed to show what was logged instead.
        EXPECT_TRUE(log.contains(cases[i].message)) << cases[i].change << "\n" << log.all();
    }
}

TEST(CanaryQwenLoad, AcceptsOptionalKeysAndTensors) {
    ModelRecipe recipe;
    // Each variant drops or rewrites one optional item. The first removes output_dim, and loading
    // must still give 64, the decoder width that the refusal table requires it to equal.
    recipe.variants = {{"stt.canary_qwen.perception.output_dim=null"},
                     {"stt.canary_qwen.decoder.tie_word_embeddings=false"},
                     {"-tensor:frontend.window", "-tensor:frontend.mel_filterbank"},
                     {"stt.frontend.window=\"hann\""}};
    ASSERT_FALSE(make_model("accept", recipe).empty());
    for (size_t i = 0; i < recipe.variants.size(); ++i) {
        transcribe::testkit::LogCapture log;
        Loaded l;
        ASSERT_EQ(load(variant_path("accept", i), l), TRANSCRIBE_STATUS_OK) << recipe.variants[i][0] << log.all();
        // The public handle is cast to the architecture's model type to reach its fields; this
        // only holds for a canary_qwen file.
        const auto& m = *static_cast<const CanaryQwenModel*>(l.model);
        EXPECT_EQ(m.hparams.output_dim, 64);
        // Only the first variant removes output_dim, so only it must log the missing-KV line,
        // which here does not stop the load.
        if (i == 0) {
            EXPECT_TRUE(log.contains(
                "canary_qwen: required KV \"stt.canary_qwen.perception.output_dim\" missing or wrong type"));
        }
    }
}

TEST(CanaryQwenLoad, ModelFieldsPromptAndSession) {
    const std::string path = make_model("fields", {});
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l, TRANSCRIBE_KV_F32), TRANSCRIBE_STATUS_OK);
    const auto& m = *static_cast<const CanaryQwenModel*>(l.model);
    EXPECT_EQ(m.variant, "canary-qwen-2.5b");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamps, 0);
    EXPECT_TRUE(transcribe_model_supports(l.model, 3));
    // 8 x 160 samples per audio token over (1024 - 288) positions.
    EXPECT_EQ(m.caps.max_audio_ms, 58880);
    EXPECT_TRUE(m.decoder_profile.has_decoder);
    // One audio token spans 8 × 160 samples at 16000 Hz, which is 80 ms; the 58880 above is (1024
    // − 288) × 80.
    EXPECT_DOUBLE_EQ(m.decoder_profile.ms_per_frame, 80.0);
    EXPECT_EQ(m.decoder_profile.prompt_tokens, 32);
    EXPECT_EQ(m.decoder_profile.min_token_budget, 256);
    EXPECT_EQ(m.decoder_profile.kv_values_per_token, 2 * 16 * 2 * 2);
    EXPECT_EQ(m.hparams.eos_id, k_im_end);
    EXPECT_EQ((std::vector<int32_t>{m.chat.im_start, m.chat.im_end, m.chat.user, m.chat.assistant}),
              (std::vector<int32_t>{k_im_start, k_im_end, k_user, k_assistant}));
    // "user" encodes through the one merge as "us" "e" "r"; everything else is bytes.
    std::vector<int32_t> prefix = {k_im_start, 258, 'e', 'r', '\n'};
    for (char c : std::string("Transcribe the following: ")) prefix.push_back(c);
    EXPECT_EQ(m.prompt_prefix, prefix);
    // The suffix closes the user turn and opens the assistant turn; the audio placeholders go
    // between prefix and suffix.
    std::vector<int32_t> suffix = {k_im_end, '\n', k_im_start};
    for (char c : std::string("assistant\n")) suffix.push_back(c);
    EXPECT_EQ(m.prompt_suffix, suffix);
    // Every decoder block must have a non-null gate_up after loading.
    for (const auto& b : m.weights.dec_blocks) EXPECT_NE(b.gate_up, nullptr);
    const auto& s = *static_cast<const CanaryQwenSession*>(l.session);
    // With n_ctx left at 0 the session still gets a 2048-entry cache.
    EXPECT_EQ(s.kv.n_ctx, 2048);
    EXPECT_EQ(s.kv.k->type, GGML_TYPE_F32);
    // The encoder's flash flag is off by default; run_test checks that this keeps the plain
    // attention path.
    EXPECT_FALSE(s.flash_enc);
    // Unlike the F32 request above, both the automatic choice and an explicit F16 request give an
    // F16 cache.
    for (int option : {TRANSCRIBE_KV_AUTO, TRANSCRIBE_KV_F16}) {
        transcribe_session* other = nullptr;
        transcribe_session_params p;
        transcribe_session_params_init(&p);
        p.kv_type = option;
        ASSERT_EQ(transcribe_session_init(l.model, &p, &other), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(static_cast<CanaryQwenSession*>(other)->kv.k->type, GGML_TYPE_F16);
        transcribe_session_free(other);
    }
    // A 16-byte record has no context limit.
    transcribe_session_params p16;
    transcribe_session_params_init(&p16);
    // A struct_size of 16 marks a short record, so the n_ctx of 800 set here must not be read, and
    // the session reports 0.
    p16.struct_size = 16;
    p16.n_ctx = 800;
    transcribe_session* small = nullptr;
    ASSERT_EQ(transcribe_session_init(l.model, &p16, &small), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(small->n_ctx, 0);
    transcribe_session_free(small);
}

TEST(CanaryQwenLoad, AudioLimitsOfTheReleasedGeometry) {
    transcribe::canary_qwen::CanaryQwenHParams hp;
    hp.dec_max_positions = 4096;
    hp.encoder.subsampling_factor = 8;
    hp.fe.hop_length = 160;
    hp.fe.sample_rate = 16000;
    // With 288 positions held back, (4096 − 288) × 80 ms = 304640.
    EXPECT_EQ(transcribe::canary_qwen::canary_qwen_max_audio_ms(hp), 304640);
    transcribe::DecoderProfile b;
    transcribe::canary_qwen::fill_decoder_budget(hp, b);
    EXPECT_DOUBLE_EQ(b.ms_per_frame, 80.0);
    // Exactly 288 positions leave no room for audio, which gives 0; one more position allows a
    // single 80 ms token.
    hp.dec_max_positions = 288;
    EXPECT_EQ(transcribe::canary_qwen::canary_qwen_max_audio_ms(hp), 0);
    hp.dec_max_positions = 289;
    EXPECT_EQ(transcribe::canary_qwen::canary_qwen_max_audio_ms(hp), 80);
}

// Copies a tensor's contents into floats. The byte count assumes four bytes per element, so it
// only suits F32 tensors.
std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(CanaryQwenLoad, BatchNormIsFoldedIntoScaleAndShift) {
    const std::string path = make_model("fold", {});
    ASSERT_FALSE(path.empty());
    Loaded l;
    ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK);
    const auto& m = *static_cast<const CanaryQwenModel*>(l.model);
    for (const auto& b : m.weights.enc.blocks) {
        const auto g = values(b.bn_w), beta = values(b.bn_b), mu = values(b.bn_mean), var = values(b.bn_var);
        const auto scale = values(b.bn_scale), shift = values(b.bn_shift);
        // There are 32 channels, the tiny encoder's d_model named in the refusal table.
        ASSERT_EQ(scale.size(), 32u);
        for (size_t i = 0; i < scale.size(); ++i) {
            // Folding gives scale = γ / √(var + 1e-5) and shift = β − μ·scale. For example, γ 2,
            // var 4, μ 1 and β 0.5 give about 1 and −0.5.
            const float s = g[i] / std::sqrt(var[i] + 1e-5f);
            EXPECT_FLOAT_EQ(scale[i], s);
            EXPECT_FLOAT_EQ(shift[i], beta[i] - mu[i] * s);
        }
    }
}

// Half-precision convolution kernels are widened on every back-end, BF16 matrices on the CPU.
TEST(CanaryQwenLoad, HalfPrecisionWeightsArePromotedOnTheCpu) {
    // Each log field holds the exact line expected, or null when that promotion must not be logged
    // at all.
    struct Case {
        const char* matrix;
        const char* conv_line;   // or null
        const char* linear_line; // or null
    } cases[] = {
        {"f32", nullptr, nullptr},
        {"f16", "canary_qwen: promoted 6 F16 conv weights to F32", nullptr},
        {"bf16", "canary_qwen: promoted 6 F16 conv weights to F32",
         "canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend"},
    };
    for (const Case& c : cases) {
        ModelRecipe recipe;
        recipe.matrix = c.matrix;
        const std::string path = make_model(std::string("promote_") + c.matrix, recipe);
        ASSERT_FALSE(path.empty());
        transcribe::testkit::LogCapture log;
        Loaded l;
        ASSERT_EQ(load(path, l), TRANSCRIBE_STATUS_OK) << c.matrix << log.all();
        const auto& m = *static_cast<const CanaryQwenModel*>(l.model);
        // The short phrase catches a promotion line that must not appear, even one with a
        // different count from the exact lines below.
        EXPECT_EQ(log.contains("F16 conv weights"), c.conv_line != nullptr) << c.matrix;
        EXPECT_EQ(log.contains("BF16 linear weights"), c.linear_line != nullptr) << c.matrix;
        if (c.conv_line) {
            EXPECT_TRUE(log.contains(c.conv_line)) << log.all();
        }
        if (c.linear_line) {
            EXPECT_TRUE(log.contains(c.linear_line)) << log.all();
        }
        const auto& e = m.weights.enc.blocks[1];
        // Whatever the matrix type, the three convolution kernels of encoder block 1 must end up
        // F32.
        for (const ggml_tensor* t : {e.pointwise1_w, e.depthwise_w, e.pointwise2_w}) {
            EXPECT_EQ(t->type, GGML_TYPE_F32) << c.matrix << " " << ggml_get_name(t);
        }
        // Linear weights stay F16 in an f16 file. They are F32 both in f32 files and in bf16 files
        // widened on the CPU, as the bf16 log line states.
        const ggml_type linear = std::string(c.matrix) == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
        const auto& d = m.weights.dec_blocks[1];
        // This covers encoder, embedding, projection and decoder tensors, so a promotion that
        // skips one group shows up.
        for (const ggml_tensor* t : {e.linear_pos_w, m.weights.token_embd, m.weights.proj_w, d.q, d.down, d.gate_up})
            EXPECT_EQ(t->type, linear) << c.matrix << " " << ggml_get_name(t);
    }
}

} // namespace
