// Loading moonshine files: key defaults, the checks on keys and sizes, and the capabilities.
#include <cmath>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "arch/moonshine/moonshine_model.h"
#include "log_capture.h"
#include "moonshine_fixture.h"
#include "transcribe.h"

namespace {

using transcribe::testkit::LogCapture;
using moonshine_test::TinyConfig;
using transcribe::testkit::GgufFixture;

// Every moonshine key name starts with this prefix; the frontend and variant keys use their own
// names.
const std::string P = "stt.moonshine.";

// Owns the model produced by a load, so each case frees it on scope exit whether or not the load
// succeeded.
struct Loaded {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    transcribe_model* model = nullptr;
    ~Loaded() { transcribe_model_free(model); }
};

// Builds the default tiny model from the config, lets the edit overwrite or remove keys, then
// loads it from a temporary file. The file is deleted right after loading, so the model must not
// need the file afterwards. An edit that changes a size must come with a matching config, or the
// tensors will not fit the keys.
void load(const std::function<void(GgufFixture&)>& edit, Loaded& out, const TinyConfig& c = {}) {
    GgufFixture f;
    moonshine_test::write_model(f, c);
    edit(f);
    const std::string path = transcribe::testkit::temp_path("moonshine_load");
    ASSERT_TRUE(f.write(path));
    out.status = transcribe_model_load_file(path.c_str(), nullptr, &out.model);
    std::remove(path.c_str());
}

// Reaches the parsed hyperparameters behind the opaque C handle.
const transcribe::moonshine::MoonshineHParams& hparams(const transcribe_model* m) {
    return static_cast<const transcribe::moonshine::MoonshineModel*>(m)->hparams;
}

// The fixture never writes key-value head counts, so the loader must fill them in from the head
// counts. The capability answers are checked against a file that declares 448 decoder positions.
TEST(MoonshineLoad, DefaultsAndCapabilities) {
    Loaded l;
    load([](GgufFixture& f) { f.set_u32(P + "decoder.max_position_embeddings", 448); }, l);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto& hp = hparams(l.model);
    EXPECT_EQ(hp.dec_n_kv_heads, hp.dec_n_heads);
    EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
    EXPECT_EQ(l.model->variant, "moonshine");
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 112000);
    EXPECT_EQ(caps.timestamps, 0);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(l.model->has_feature(3));
}

// Each edit changes one key of an otherwise valid file, and the load must still succeed and keep
// reporting the variant as "moonshine".
TEST(MoonshineLoad, AcceptedVariations) {
    struct Case {
        const char* what;
        std::function<void(GgufFixture&)> edit;
    };
    const Case cases[] = {
        {"free middle channel", [](GgufFixture& f) { f.set_arr_u32(P + "conv_stem.channels", {16, 500, 16}); }},
        {"i32 strides", [](GgufFixture& f) { f.set_arr_i32(P + "conv_stem.strides", {3, 2, 2}); }},
        {"empty variant", [](GgufFixture& f) { f.set_str("stt.variant", ""); }},
        {"rotary factor 1", [](GgufFixture& f) { f.set_f32(P + "partial_rotary_factor", 1.0f); }},
    };
    for (const auto& c : cases) {
        Loaded l;
        TinyConfig cfg;
        // The middle channel sets the shape of the conv tensors, so the config is changed too;
        // only the key would leave the tensors at width 12.
        if (std::string(c.what) == "free middle channel") cfg.channels = {16, 500, 16};
        load(c.edit, l, cfg);
        EXPECT_EQ(l.status, TRANSCRIBE_STATUS_OK) << c.what;
        if (l.model) {
            EXPECT_EQ(l.model->variant, "moonshine") << c.what;
        }
    }
}

// Each case breaks one key and expects a load error, a null model and a log line holding the given
// text. The messages are matched as substrings, so a case may give only a stable prefix or tail of
// the line.
TEST(MoonshineLoad, RefusedFiles) {
    struct Case {
        const char* what;
        std::function<void(GgufFixture&)> edit;
        const char* message;
    };
    const Case cases[] = {
        {"kv heads as string", [](GgufFixture& f) { f.set_str(P + "decoder.n_kv_heads", "2"); },
         "moonshine: KV stt.moonshine.decoder.n_kv_heads has wrong type"},
        {"last channel off", [](GgufFixture& f) { f.set_arr_u32(P + "conv_stem.channels", {16, 16, 20}); },
         "moonshine: conv stem channels [16, 16, 20] disagree with enc_d_model=16"},
        {"f32 strides", [](GgufFixture& f) { f.set_arr_f32(P + "conv_stem.strides", {3, 2, 2}); },
         "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        {"strides not an array", [](GgufFixture& f) { f.set_u32(P + "conv_stem.strides", 2); },
         "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
        {"strides missing", [](GgufFixture& f) { f.remove(P + "conv_stem.strides"); },
         "moonshine: missing required KV stt.moonshine.conv_stem.strides"},
        {"two strides", [](GgufFixture& f) { f.set_arr_u32(P + "conv_stem.strides", {3, 2}); },
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        {"zero stride", [](GgufFixture& f) { f.set_arr_u32(P + "conv_stem.strides", {3, 0, 2}); },
         "moonshine: conv stem layer 1 has channels=12 kernel=3 stride=0"},
        {"huge positions", [](GgufFixture& f) { f.set_u32(P + "decoder.max_position_embeddings", 1u << 20); },
         "moonshine: max_position_embeddings=1048576 exceeds the limit"},
        {"huge layer count", [](GgufFixture& f) { f.set_u32(P + "decoder.n_layers", 1u << 20); },
         "moonshine: layer counts (2, 1048576) exceed the limit 1024"},
        {"huge pad multiple", [](GgufFixture& f) { f.set_u32(P + "pad_head_dim_to_multiple_of", 1u << 20); },
         "moonshine: pad_head_dim_to_multiple_of=1048576 outside"},
        {"start token outside the vocabulary", [](GgufFixture& f) { f.set_u32(P + "decoder_start_token_id", 32); },
         "moonshine: decoder_start_token_id=32 outside the 32-token vocabulary"},
        {"heads do not divide", [](GgufFixture& f) { f.set_u32(P + "encoder.n_heads", 3); },
         "moonshine: enc d_model (16) not divisible by n_heads (3)"},
        {"relu encoder", [](GgufFixture& f) { f.set_str(P + "encoder.activation", "relu"); },
         "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        {"untied head", [](GgufFixture& f) { f.set_bool(P + "decoder.tie_word_embeddings", false); },
         "tie_word_embeddings=false is not supported"},
        {"rotary 0", [](GgufFixture& f) { f.set_f32(P + "partial_rotary_factor", 0.0f); },
         "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"mel front-end", [](GgufFixture& f) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        {"8 kHz", [](GgufFixture& f) { f.set_u32("stt.frontend.sample_rate", 8000); },
         "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        {"two groups", [](GgufFixture& f) { f.set_u32(P + "conv_stem.groupnorm_num_groups", 2); },
         "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        // The group norm's epsilon reaches an assertion of the tensor library at the first run.
        {"negative group-norm epsilon", [](GgufFixture& f) { f.set_f32(P + "conv_stem.groupnorm_eps", -1e-5f); },
         "moonshine: \"stt.moonshine.conv_stem.groupnorm_eps\" (-1e-05) must be a finite number above zero"},
        {"NaN rotary base", [](GgufFixture& f) { f.set_f32(P + "rope_theta", std::nanf("")); },
         "moonshine: \"stt.moonshine.rope_theta\" (nan) must be a finite number above zero"},
    };
    // A fresh capture per case keeps one case's log lines from satisfying the next case's check.
    for (const auto& c : cases) {
        LogCapture log;
        Loaded l;
        load(c.edit, l);
        EXPECT_EQ(l.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_EQ(l.model, nullptr) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
    }
}

// The key and the tensors disagree on the encoder's feed-forward width, so the load must fail at
// the shape check, not later at a run.
TEST(MoonshineLoad, WrongTensorShapeIsRefused) {
    TinyConfig c;
    c.enc_ffn = 24;
    Loaded l;
    // The file says the encoder's feed-forward is 32 wide, the tensors are 24 wide.
    load([](GgufFixture& f) { f.set_u32(P + "encoder.ffn_dim", 32); }, l, c);
    EXPECT_EQ(l.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(l.model, nullptr);
}

} // namespace
