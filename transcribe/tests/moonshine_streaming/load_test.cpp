// Loading moonshine_streaming files, and the small helpers the graphs and the stream rely on.
#include <cmath>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "arch/moonshine_streaming/graphs.h"
#include "harness.h"

namespace {

using namespace streaming_test;
using transcribe::testkit::GgufFixture;
namespace ms = transcribe::moonshine_streaming;

// The key prefix shared by every hyperparameter of this family in the tiny files.
const std::string P = "stt.moonshine_streaming.";

// Frees the model when it goes out of scope, so a case that loads leaves nothing behind. A refused
// load keeps `model` null.
struct LoadResult {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    transcribe_model* model = nullptr;
    ~LoadResult() { transcribe_model_free(model); }
};

void load(const std::function<void(GgufFixture&)>& edit, LoadResult& out, const TinyConfig& c = {}) {
    GgufFixture f;
    write_model(f, c);
    // The edit runs after the default tiny model is written, so setting a key replaces its default
    // value.
    edit(f);
    const std::string path = transcribe::testkit::temp_path("streaming_load");
    ASSERT_TRUE(f.write(path));
    out.status = transcribe_model_load_file(path.c_str(), nullptr, &out.model);
    std::remove(path.c_str());
}

TEST(StreamingLoad, DefaultsAndCapabilities) {
    LoadResult l;
    load([](GgufFixture&) {}, l);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto& hp = static_cast<ms::MoonshineStreamingModel*>(l.model)->hparams;
    // These are the values the loader settles on for the default tiny file.
    EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
    EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
    EXPECT_EQ(hp.encoder_hidden_size, hp.enc_d_model);
    EXPECT_EQ(l.model->variant, "moonshine-streaming");
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
    // One encoder frame spans 4 x frame_len samples and 16 samples make 1 ms. With 16 positions
    // and frame_len 8 that is 16 x 8 / 4 = 32 ms, which is below 16 x 250 = 4000 ms.
    EXPECT_EQ(caps.max_audio_ms, 16 * 8 / 4); // min(positions x frame_len / 4, positions x 250)
    EXPECT_TRUE(caps.streaming);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(l.model->has_feature(3));
    // The stream extension kind is accepted only in the stream slot, not in the run slot.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(l.model, TRANSCRIBE_EXT_SLOT_STREAM, ms::k_stream_ext_kind));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(l.model, TRANSCRIBE_EXT_SLOT_RUN, ms::k_stream_ext_kind));
}

TEST(StreamingLoad, LargeModelLimit) {
    LoadResult l;
    TinyConfig c;
    c.frame_len = 80;
    c.max_positions = 4096;
    load([](GgufFixture&) {}, l, c);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    transcribe_model_get_capabilities(l.model, &caps);
    // 4096 x 80 / 4 = 81920 ms is the smaller of the two bounds; 4096 x 250 would be 1,024,000 ms.
    EXPECT_EQ(caps.max_audio_ms, 81920);
}

TEST(StreamingLoad, AcceptedVariations) {
    const std::pair<const char*, std::function<void(GgufFixture&)>> cases[] = {
        {"u32 windows", [](GgufFixture& f) { f.set_arr_u32(P + "encoder.sliding_windows", {3, 1, 2, 2}); }},
        {"rotary 1", [](GgufFixture& f) { f.set_f32(P + "partial_rotary_factor", 1.0f); }},
        {"no projection, equal widths",
         [](GgufFixture& f) { f.set_bool(P + "adapter_has_proj", false); }},
    };
    // Each case changes one key of the default file, and the file must still load.
    for (const auto& [what, edit] : cases) {
        LoadResult l;
        load(edit, l);
        EXPECT_EQ(l.status, TRANSCRIBE_STATUS_OK) << what;
    }
}

TEST(StreamingLoad, RefusedFiles) {
    struct Case {
        const char* what;
        std::function<void(GgufFixture&)> edit;
        const char* message;
    };
    // Each case breaks one rule, for example 2 heads x 10 dims = 20 is wider than the width of 16,
    // and 3 windows cannot match 2 per layer for 2 layers. The load must fail with a null model,
    // and the log must contain the message.
    const Case cases[] = {
        {"kv heads as string", [](GgufFixture& f) { f.set_str(P + "encoder.n_kv_heads", "2"); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        {"f32 windows", [](GgufFixture& f) { f.set_arr_f32(P + "encoder.sliding_windows", {3, 1, 2, 2}); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
         "(got 6)"},
        {"attention wider than the model", [](GgufFixture& f) { f.set_u32(P + "encoder.head_dim", 10); },
         "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (10)"},
        {"no positions", [](GgufFixture& f) { f.set_u32(P + "decoder.max_position_embeddings", 0); },
         "moonshine_streaming: decoder hparams must be positive"},
        {"decoder heads", [](GgufFixture& f) { f.set_u32(P + "decoder.head_dim", 6); },
         "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (6)"},
        {"rotary 0", [](GgufFixture& f) { f.set_f32(P + "partial_rotary_factor", 0.0f); },
         "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
        {"rotary 1.5", [](GgufFixture& f) { f.set_f32(P + "partial_rotary_factor", 1.5f); },
         "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        {"tied head", [](GgufFixture& f) { f.set_bool(P + "decoder.tie_word_embeddings", true); },
         "tie_word_embeddings=true is not supported"},
        {"zero frame", [](GgufFixture& f) { f.set_u32(P + "encoder.frame_len", 0); },
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"three windows", [](GgufFixture& f) { f.set_arr_i32(P + "encoder.sliding_windows", {3, 1, 2}); },
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"hidden size", [](GgufFixture& f) { f.set_u32(P + "encoder_hidden_size", 12); },
         "moonshine_streaming: encoder_hidden_size (12) disagrees with encoder.d_model (16)"},
        {"huge window", [](GgufFixture& f) { f.set_arr_i32(P + "encoder.sliding_windows", {3, 1, 1 << 20, 2}); },
         "moonshine_streaming: sliding window 2 (1048576) outside"},
        {"huge layer count", [](GgufFixture& f) { f.set_u32(P + "decoder.n_layers", 1u << 20); },
         "moonshine_streaming: layer counts (2, 1048576) exceed the limit 1024"},
        // The embedder's normalisation asserts a non-negative epsilon inside the tensor library.
        {"NaN normalisation epsilon", [](GgufFixture& f) { f.set_f32(P + "cmvn_eps", std::nanf("")); },
         "moonshine_streaming: \"stt.moonshine_streaming.cmvn_eps\" (nan) must be a finite number above zero"},
        {"negative rotary base", [](GgufFixture& f) { f.set_f32(P + "rope_theta", -10000.0f); },
         "moonshine_streaming: \"stt.moonshine_streaming.rope_theta\" (-10000) must be a finite number above zero"},
        {"huge frame", [](GgufFixture& f) { f.set_u32(P + "encoder.frame_len", 1u << 20); },
         "moonshine_streaming: frame_len=1048576 exceeds the limit"},
        {"huge positions", [](GgufFixture& f) { f.set_u32(P + "decoder.max_position_embeddings", 1u << 20); },
         "moonshine_streaming: max_position_embeddings=1048576 exceeds the limit"},
        {"start token outside the vocabulary", [](GgufFixture& f) { f.set_u32(P + "decoder_start_token_id", 32); },
         "moonshine_streaming: decoder_start_token_id=32 outside the 32-token vocabulary"},
        {"mel", [](GgufFixture& f) { f.set_str("stt.frontend.type", "mel"); },
         "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        {"missing head", [](GgufFixture& f) { f.set_u32(P + "decoder.vocab_size", 33); }, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, made before the load, so it sees only that case's
        // messages.
        LogCapture log;
        LoadResult l;
        load(c.edit, l);
        EXPECT_EQ(l.status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_EQ(l.model, nullptr) << c.what;
        // A null message means the case checks only the status and the null model.
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
    }
}

TEST(StreamingHelpers, SlidingWindowMask) {
    std::vector<float> m(16);
    // The mask is a row-major 4x4 matrix, and m[8..11] is row 2. A column j is visible from row i
    // when i - j < left and j - i < right. With left 2 and right 1, row 2 sees columns 1 and 2;
    // with right 2 it also sees column 3. With left 0 no column satisfies both conditions, so the
    // frame itself is hidden.
    ms::build_sliding_window_mask(4, 2, 1, m.data());
    const float inf = INFINITY;
    EXPECT_EQ((std::vector<float>(m.begin() + 8, m.begin() + 12)), (std::vector<float>{-inf, 0, 0, -inf}));
    ms::build_sliding_window_mask(4, 2, 2, m.data());
    EXPECT_EQ((std::vector<float>(m.begin() + 8, m.begin() + 12)), (std::vector<float>{-inf, 0, 0, 0}));
    ms::build_sliding_window_mask(4, 0, 1, m.data());
    EXPECT_EQ(m[10], -inf); // a left window of 0 hides the frame itself
}

TEST(StreamingHelpers, FrameCountsAndDumpedBlocks) {
    ms::MoonshineStreamingHParams hp;
    hp.frame_len = 80;
    EXPECT_EQ(ms::encoder_t_enc(hp, 79), 0);
    // With frame_len 80 a partial input frame counts for nothing (79 gives 0). Whole input frames
    // then round up to groups of four: 1 or 4 input frames give 1 encoder frame, and 5 give 2.
    EXPECT_EQ(ms::encoder_t_enc(hp, 80), 1);
    EXPECT_EQ(ms::encoder_t_enc(hp, 320), 1);
    EXPECT_EQ(ms::encoder_t_enc(hp, 400), 2);
    std::vector<int> dumped;
    // With 12 blocks only five are picked, including the first and the last; with 8 blocks every
    // block is picked.
    for (int l = 0; l < 12; ++l)
        if (ms::dump_block_index(l, 12)) dumped.push_back(l);
    EXPECT_EQ(dumped, (std::vector<int>{0, 3, 6, 8, 11}));
    for (int l = 0; l < 8; ++l) EXPECT_TRUE(ms::dump_block_index(l, 8));
}

TEST(StreamingHelpers, StablePrefixNeedsThreeHypotheses) {
    ms::MoonshineStreamingSession s;
    // The session keeps the earlier hypotheses, and the result stays 0 until three exist. The
    // third call returns 2, the common prefix of [5,7,9], [5,7,8] and [5,7,9,4]. Once all three
    // held hypotheses are [5,7,9,4] the result is 4. With `stable_history` 1, the current
    // hypothesis alone counts, so [1,2] gives 2.
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 9}), 0);
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 8}), 0);
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 9, 4}), 2);
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 9, 4}), 2); // oldest now [5, 7, 8]
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {5, 7, 9, 4}), 4);
    s.stable_history = 1;
    EXPECT_EQ(ms::stable_token_prefix_from_history(s, {1, 2}), 2);
}

} // namespace
