// Loading whisper models: the keys a file must get right, capabilities, and the legacy .bin
// form of the same weights.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>

#include "arch/whisper/whisper_model.h"
#include "log_capture.h"
#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

// Each case changes keys of one file; where a line is given, the load must log it. The front
// end's sizes are checked against sane bounds, and the layer counts against the file's tensors,
// before anything is sized by them: a small file cannot make the loader build gigabytes of
// filterbank or a per-frame FFT that would run for hours.
TEST(WhisperLoad, RefusesBrokenKeys) {
    struct Case {
        std::vector<std::string> sets;
        const char* line = nullptr;
    };
    const Case cases[] = {
        {{"stt.whisper.encoder.n_layers=null"}},
        {{"stt.whisper.encoder.d_model=65"}},
        {{"stt.whisper.decoder.activation=\"relu\""}},
        {{"stt.whisper.decoder.scale_embedding=true"}},
        {{"stt.frontend.win_length=512"}},
        {{"stt.frontend.hop_length=0"}},
        {{"stt.frontend.sample_rate=0"}},
        {{"stt.frontend.dither=0.5"}},
        {{"stt.frontend.window=\"hamming\""}},
        {{"stt.whisper.suppress_tokens=\"x\""}},
        {{"general.languages=[\"en\", \"qq\"]"}},
        {{"stt.whisper.decoder.vocab_size=51866"}},
        {{"stt.frontend.num_mels=100000", "stt.whisper.encoder.num_mel_bins=100000"},
         "whisper: unusable log-mel front-end configuration: n_mels must lie in 1 .. 1024"},
        {{"stt.frontend.n_fft=1000000", "stt.frontend.win_length=1000000"},
         "whisper: unusable log-mel front-end configuration: n_fft must be even and lie in 2 .. 16384"},
        // 2 x 8191: each frame would be a direct transform of length 8191.
        {{"stt.frontend.n_fft=16382", "stt.frontend.win_length=16382"},
         "whisper: unusable log-mel front-end configuration: n_fft 16382, hop_length 160 and n_mels 80 need"},
        {{"stt.whisper.encoder.n_layers=100000000"}, "whisper: 100000000 encoder and"},
        // Every run pads its window to n_samples: one that does not match the encoder's window
        // would pad a second of audio to 2^28 samples before any check.
        {{"stt.frontend.n_samples=268435456"},
         "whisper: stt.frontend.n_samples (268435456) and nb_max_frames (100) do not make one window"},
        {{"stt.frontend.n_samples=48000", "stt.frontend.nb_max_frames=300"}, "do not make one window"},
        {{"stt.frontend.n_samples=2147483648"}, "whisper: KV stt.frontend.n_samples has wrong type"},
    };
    ModelRecipe recipe;
    for (const Case& c : cases) recipe.variants.push_back(c.sets);
    const ModelFiles f = make_model("refuse", recipe);
    ASSERT_FALSE(f.gguf.empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = f.gguf.substr(0, f.gguf.size() - 5) + ".v" + std::to_string(i) + ".gguf";
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR)
            << cases[i].sets[0];
        EXPECT_EQ(m, nullptr);
        if (cases[i].line) {
            EXPECT_TRUE(log.contains(cases[i].line)) << log.all();
        }
    }
}

TEST(WhisperLoad, CapabilitiesDefaultsAndLanguages) {
    ModelRecipe recipe;
    recipe.sets = {"tokenizer.ggml.pre=null"};
    const ModelFiles f = make_model("caps", recipe);
    Loaded m;
    ASSERT_EQ(load(f.gguf, m), TRANSCRIBE_STATUS_OK);
    const auto* wm = dynamic_cast<const transcribe::whisper::WhisperModel*>(m.model);
    ASSERT_NE(wm, nullptr);
    EXPECT_EQ(wm->tok.pre, "gpt2");
    EXPECT_EQ(wm->hparams.sot_token_id, k_sot);
    EXPECT_EQ(wm->lang_codes.size(), 99u);
    EXPECT_EQ(wm->lang_token_ids.front(), k_en);
    EXPECT_TRUE(transcribe_model_supports(m.model, TRANSCRIBE_FEATURE_INITIAL_PROMPT));
    EXPECT_TRUE(transcribe_model_supports(m.model, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX));
    EXPECT_FALSE(transcribe_model_supports(m.model, TRANSCRIBE_FEATURE_PNC));
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(caps.lang_detect);
}

TEST(WhisperLoad, KvCacheSizing) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    transcribe::whisper::WhisperKvCache kv;
    ASSERT_TRUE(transcribe::whisper::kv_cache_init(kv, cpu, 448, 1500, 8, 1, GGML_TYPE_F16));
    EXPECT_EQ(kv.n_cross_pad, 1536);
    kv.free();
    EXPECT_EQ(kv.n_ctx, 448);
    ASSERT_TRUE(transcribe::whisper::kv_cache_init_batched(kv, cpu, 64, 1500, 8, 1, 2, GGML_TYPE_F32));
    EXPECT_EQ(kv.n_cross_pad, 1500);
    EXPECT_STREQ(ggml_get_name(kv.self_k), "kv_self_k_b");
    kv.free();
    EXPECT_FALSE(transcribe::whisper::kv_cache_init(kv, cpu, 448, 1, 8, 1, GGML_TYPE_Q8_0));
    ggml_backend_free(cpu);
}

TEST(WhisperLoad, LegacyBinAndGgufOfTheSameWeightsAgree) {
    ModelRecipe recipe;
    recipe.short_window = false;
    recipe.with_bin = true;
    recipe.seed = 11;
    recipe.text_ctx = 64;
    const ModelFiles f = make_model("pair", recipe);
    ASSERT_FALSE(f.bin.empty());
    Loaded g, b;
    ASSERT_EQ(load(f.gguf, g), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(load(f.bin, b), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(b.model->variant, "whisper");
    const auto* bm = dynamic_cast<const transcribe::whisper::WhisperModel*>(b.model);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->hparams.no_timestamps_token_id, k_notimestamps);
    EXPECT_EQ(bm->lang_codes.size(), 99u);
    EXPECT_EQ(bm->tok.find("<|30.00|>"), k_ts0 + 1500);
    const std::vector<float> audio = noise(8000, 3, 0.3f);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.ext = &ext;
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    ASSERT_EQ(transcribe_run(g.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_run(b.session, audio.data(), int(audio.size()), &p), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(g.session->raw_text, b.session->raw_text);
    EXPECT_EQ(g.session->detected_language, b.session->detected_language);
    EXPECT_STREQ(transcribe_full_text(g.session), transcribe_full_text(b.session));
}

// A header whose widths make 4 x width overflow int must be refused before any size is
// derived from it; the model and text widths are both header values.
TEST(WhisperLoad, LegacyBinRefusesWidthsWhoseProductsOverflow) {
    ModelRecipe recipe;
    recipe.short_window = false;
    recipe.with_bin = true;
    recipe.text_ctx = 64;
    const ModelFiles f = make_model("wide", recipe);
    ASSERT_FALSE(f.bin.empty());
    std::ifstream in(f.bin, std::ios::binary);
    const std::vector<char> original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(original.size(), 48u);
    // Header int32 fields after the magic: n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    // n_text_ctx, n_text_state, n_text_head, ...
    constexpr int k_audio_state = 2, k_audio_head = 3, k_text_state = 6, k_text_head = 7;
    struct Case {
        int field, head_field;
        int32_t width;
        const char* line;
    };
    const Case cases[] = {
        {k_audio_state, k_audio_head, int32_t(1) << 29, "whisper-bin: n_audio_state=536870912 is out of range"},
        {k_text_state, k_text_head, 0x7fffffff, "whisper-bin: n_text_state=2147483647 is out of range"},
    };
    for (const Case& c : cases) {
        std::vector<char> bytes = original;
        auto put = [&](int field, int32_t v) {
            for (int b = 0; b < 4; ++b) bytes[size_t(4 + 4 * field + b)] = char((uint32_t(v) >> (8 * b)) & 0xff);
        };
        put(c.field, c.width);
        put(c.head_field, 1); // keeps the width a multiple of the head count, so the header parses
        const std::string path = f.bin + ".wide.bin";
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        transcribe::testkit::LogCapture log;
        transcribe_model* m = nullptr;
        EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.line;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
}

} // namespace

