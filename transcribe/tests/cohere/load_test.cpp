// Loading: what a model reports, the refusals of malformed files (one writer call for the whole
// table), the query-bias fold and the encoder-length rules.
#include <gtest/gtest.h>

#include "arch/cohere/cohere_model.h"
#include "cohere_fixture.h"
#include "log_capture.h"
#include "log_lines.h"
#include "scoped_env.h"

namespace {

using namespace cohere_test;
using transcribe::testkit::TinySession;

// One row of the load table: the edits for one variant of the "load" model, the status its load
// must return and, when set, a substring the captured log must contain.
struct Refusal {
    // Passed to the tool as one variant; the first entry also labels failure messages.
    std::vector<std::string> changes;
    transcribe_status status;
    const char* message; // a line that must have been logged, or null
};

// Built once, so the test can index it by the same position as the variants it wrote.
const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> table = {
        {{"stt.cohere.encoder.n_heads=3"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: encoder d_model (32) not divisible by n_heads (3)"},
        {{"stt.cohere.decoder.n_heads=5"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: decoder hidden (32) not divisible by n_heads (5)"},
        {{"stt.cohere.decoder.n_layers=0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: \"stt.cohere.decoder.n_layers\" (0) must be at least 1"},
        // Layer counts are held to the file's tensors before any per-layer array is made.
        {{"stt.cohere.encoder.n_layers=5000000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: \"stt.cohere.encoder.n_layers\" (5000000) must be at least 1 and at most the file's"},
        {{"stt.cohere.decoder.n_layers=5000000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: \"stt.cohere.decoder.n_layers\" (5000000) must be at least 1"},
        {{"stt.cohere.encoder.subsampling_factor=16"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: \"stt.cohere.encoder.subsampling_factor\" (16) must be in [8, 8]"},
        {{"stt.cohere.encoder.pos_emb_max_len=2000000"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: \"stt.cohere.encoder.pos_emb_max_len\" (2000000) must be in [0, 1048576]"},
        {{"stt.cohere.decoder.activation=\"gelu\""}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: unsupported decoder activation \"gelu\""},
        {{"stt.frontend.hop_length=0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere: frontend dimensions must be positive"},
        {{"stt.frontend.win_length=600"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere: frontend win_length (600) > n_fft (512)"},
        {{"stt.frontend.n_fft=400", "stt.frontend.win_length=400"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: frontend n_fft (400) must be a power of 2"},
        {{"stt.frontend.f_max=0.0"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere: frontend mel band invalid"},
        {{"stt.frontend.window=\"hamming\""}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere: unsupported frontend window"},
        {{"stt.frontend.pad_mode=\"edge\""}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "cohere: unsupported frontend pad_mode \"edge\""},
        {{"stt.cohere.head.tied_weights=1"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {{"stt.cohere.encoder.n_layers=-1"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, nullptr},
        {{"tokenizer.ggml.eos_token_id=null"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        {{"-tensor:dec.embed.token.weight"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "cohere: missing tensor \"dec.embed.token.weight\""},
        {{"-tensor:enc.blocks.1.attn.linear_q.bias"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "enc.blocks.1.attn.linear_q.bias"},
        {{"~tensor:dec.blocks.0.cross_attn.k.bias"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "dec.blocks.0.cross_attn.k.bias"},
        {{"-tensor:head.bias"}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "head.bias"},
        // Loads that must still succeed.
        {{"stt.cohere.head.tied_weights=false", "stt.cohere.encoder.use_bias=false"}, TRANSCRIBE_STATUS_OK, nullptr},
        {{"stt.frontend.pad_mode=null", "stt.variant=null"}, TRANSCRIBE_STATUS_OK, nullptr},
        // No longest encoder output: no length limit.
        {{"stt.cohere.encoder.pos_emb_max_len=0"}, TRANSCRIBE_STATUS_OK, nullptr},
    };
    return table;
}

TEST(CohereLoad, RefusesMalformedFilesAndAcceptsTheRest) {
    std::vector<std::vector<std::string>> variants;
    for (const Refusal& r : refusals()) variants.push_back(r.changes);
    // One tool call writes every variant, and variant i carries the changes of row i.
    const std::string path = make_model("load", {}, variants);
    ASSERT_FALSE(path.empty());
    for (size_t i = 0; i < refusals().size(); ++i) {
        const Refusal& r = refusals()[i];
        // The capture starts before the load, so the refusal's log line lands in it.
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        const transcribe_status st = transcribe_model_load_file(transcribe::testkit::tiny_variant_path(path, i).c_str(), nullptr, &m);
        EXPECT_EQ(st, r.status) << r.changes[0];
        if (r.message) EXPECT_TRUE(log.contains(r.message)) << r.changes[0] << "\n" << log.all();
        // A refused load must not hand out a model.
        if (st != TRANSCRIBE_STATUS_OK) EXPECT_EQ(m, nullptr);
        // Called on every row, including refused loads where m is still null.
        transcribe_model_free(m);
    }
}

TEST(CohereLoad, ReportsItsCapabilitiesAndFoldsTheQueryBias) {
    TinySession t;
    ASSERT_EQ(t.load(tiny(Tiny::random)), TRANSCRIBE_STATUS_OK);
    // The cast gives access to the variant, capability, decoder-profile and weight fields checked
    // below.
    const auto& m = static_cast<const transcribe::cohere::CohereModel&>(*t.model);
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.timestamps, 0);
    EXPECT_EQ(m.features, uint64_t(0x8));
    EXPECT_EQ(m.caps.max_audio_ms, 400000); // 5000 frames of 80 ms
    EXPECT_TRUE(m.decoder_profile.has_decoder && m.decoder_profile.has_cross_kv);
    EXPECT_EQ(m.decoder_profile.prompt_tokens, 10);
    EXPECT_EQ(m.decoder_profile.min_token_budget, 512);
    EXPECT_DOUBLE_EQ(m.decoder_profile.ms_per_frame, 80.0);
    EXPECT_EQ(m.decoder_profile.kv_values_per_token, 2 * 32 * 2);
    EXPECT_EQ(m.hparams.eos_token_id, k_eos);
    // The loader folds the file's query bias into both position biases and drops it. So each
    // block's linear_q_b is null, pos_bias_u[j] equals u[j] + q[j], and pos_bias_v is built the
    // same way.
    for (size_t i = 0; i < m.weights.enc.blocks.size(); ++i) {
        const transcribe::fastconformer::Block& b = m.weights.enc.blocks[i];
        EXPECT_EQ(b.linear_q_b, nullptr);
        // Reads the unfolded value from the file's tensor by name; it copies nelements floats, so
        // it expects F32 data.
        auto file = [&](const char* what) {
            ggml_tensor* src = ggml_get_tensor(m.weight_ctx, ("enc.blocks." + std::to_string(i) + "." + what).c_str());
            std::vector<float> v(size_t(ggml_nelements(src)));
            ggml_backend_tensor_get(src, v.data(), 0, v.size() * sizeof(float));
            return v;
        };
        // Reads the block's tensor as the loader left it.
        auto folded = [](ggml_tensor* tensor) {
            std::vector<float> v(size_t(ggml_nelements(tensor)));
            ggml_backend_tensor_get(tensor, v.data(), 0, v.size() * sizeof(float));
            return v;
        };
        const std::vector<float> q = file("attn.linear_q.bias"), u = file("attn.pos_bias_u"), v = file("attn.pos_bias_v");
        const std::vector<float> fu = folded(b.pos_bias_u), fv = folded(b.pos_bias_v);
        // The sizes must match before the loop indexes fu and fv over the length of q.
        ASSERT_EQ(fu.size(), q.size());
        for (size_t j = 0; j < q.size(); ++j) {
            EXPECT_FLOAT_EQ(fu[j], u[j] + q[j]);
            EXPECT_FLOAT_EQ(fv[j], v[j] + q[j]);
        }
    }
}

// Flash attention is on for both encoder and decoder by default; TRANSCRIBE_NO_FLASH=1 at load
// time turns both off.
TEST(CohereLoad, SessionsFollowTheFlashSwitches) {
    const std::string& path = tiny(Tiny::random);
    {
        TinySession t;
        ASSERT_EQ(t.load(path), TRANSCRIBE_STATUS_OK);
        const auto& s = static_cast<const transcribe::cohere::CohereSession&>(*t.session);
        EXPECT_TRUE(s.flash_encoder);
        EXPECT_TRUE(s.flash_decoder);
    }
    // The variable is set for the rest of the test, so the second load reads it.
    transcribe::testkit::ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
    TinySession t;
    ASSERT_EQ(t.load(path), TRANSCRIBE_STATUS_OK);
    const auto& s = static_cast<const transcribe::cohere::CohereSession&>(*t.session);
    EXPECT_FALSE(s.flash_encoder);
    EXPECT_FALSE(s.flash_decoder);
}

// For factor 8 the expected length is the frame count over 8 rounded up: 9 gives 2, and 1001 gives
// 125.125, rounded up to 126. Zero frames, or a zero factor, give 0.
TEST(CohereLoad, EncoderLengthRule) {
    using transcribe::cohere::cohere_predict_t_enc;
    const struct {
        int64_t frames;
        int32_t factor;
        int32_t want;
    } cases[] = {{0, 8, 0}, {1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {1001, 8, 126}, {10, 3, 3}, {7, 1, 7}, {5, 0, 0}};
    // The message names the frames and the factor of a failing case.
    for (const auto& c : cases) EXPECT_EQ(cohere_predict_t_enc(c.frames, c.factor), c.want) << c.frames << "/" << c.factor;
}

} // namespace
