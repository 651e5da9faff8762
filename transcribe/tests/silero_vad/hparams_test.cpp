// Hyper-parameter reading and checks, on key sets written by the GGUF fixture.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>

#include "arch/silero_vad/hparams.h"
#include "log_capture.h"
#include "silero_fixture.h"

namespace {

using silero_test::Geometry;
using transcribe::silero_vad::HParams;

// Writes the standard key set for the geometry into a fresh fixture, applies the optional edit to
// the keys, then reads hparams from the raw file.
transcribe_status read(const Geometry& g, HParams& hp, const std::function<void(transcribe::testkit::GgufFixture&)>& edit = {}) {
    transcribe::testkit::GgufFixture f;
    silero_test::fill_gguf(f, g, {});
    if (edit) edit(f);
    return transcribe::silero_vad::read_hparams(f.raw(), hp);
}

// The standard geometry has n_fft 256, so there are 256/2 + 1 = 129 frequency bins, padded up to
// 136, the next multiple of 8. The window is 576 samples, 512 frame plus 64 context.
// legacy_hparams must derive the same encoder steps and padding.
TEST(SileroHParams, StandardGeometryDerivesItsSizes) {
    HParams hp;
    ASSERT_EQ(read(Geometry{}, hp), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(hp.freq_bins, 129);
    EXPECT_EQ(hp.freq_bins_padded, 136);
    EXPECT_EQ(hp.window_samples, 576);
    EXPECT_EQ(hp.padded_samples, 640);
    EXPECT_EQ(hp.stft_frames, 4);
    EXPECT_EQ(hp.encoder_steps, (std::array<int32_t, 4>{4, 2, 1, 1}));
    const HParams legacy = transcribe::silero_vad::legacy_hparams();
    EXPECT_EQ(legacy.encoder_steps, hp.encoder_steps);
    EXPECT_EQ(legacy.freq_bins_padded, 136);
}

// A named change to the standard geometry. A null message means the changed geometry must load.
struct Case {
    const char* what;
    std::function<void(Geometry&)> change;
    const char* message; // nullptr: loads
};

class SileroHParamsCase : public ::testing::TestWithParam<Case> {};

// Applies the case's single change, then expects either success or a load error whose log line
// carries the common "invalid hparams" prefix plus the case's reason.
TEST_P(SileroHParamsCase, IsAcceptedOrRefusedWithItsReason) {
    const Case& c = GetParam();
    Geometry g;
    c.change(g);
    transcribe::testkit::LogCapture log;
    HParams hp;
    const transcribe_status st = read(g, hp);
    if (c.message == nullptr) {
        EXPECT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
    } else {
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(std::string("silero_vad: invalid hparams: ") + c.message)) << log.all();
    }
}

// A hostile file within every range: 4096-point STFT at hop 1 over a 64000-sample window and
// 4096-wide convolutions would need about 5e14 bytes of dense convolution matrix.
void hostile(Geometry& g) {
    g.n_fft = 4096;
    g.hop_length = 1;
    g.frame_samples = 16000;
    g.context_samples = 16000;
    g.reflect_pad = 31999;
    g.encoder_channels = {2049, 4096, 4096, 4096, 4096};
    g.encoder_strides = {256, 256, 256, 256};
}

// Accepted edge cases come first, then refusals. Among those, 257 is one past n_fft 256 and 513
// one past the 512 frame, 576 equals context + frame, and a 100-sample frame with no context or
// padding is shorter than n_fft.
INSTANTIATE_TEST_SUITE_P(
    Table, SileroHParamsCase,
    ::testing::Values(
        Case{"strides_1_2_2_2", [](Geometry& g) { g.encoder_strides = {1, 2, 2, 2}; }, nullptr},
        Case{"no_reflect_pad", [](Geometry& g) { g.reflect_pad = 0; }, nullptr},
        // The size bound leaves room for the widest recurrence the ranges allow.
        Case{"widest_lstm", [](Geometry& g) { g.lstm_hidden = 4096, g.encoder_channels[4] = 4096; }, nullptr},
        Case{"strides_all_1", [](Geometry& g) { g.encoder_strides = {1, 1, 1, 1}; },
             "the encoder must end on a single time step"},
        Case{"rate_8k", [](Geometry& g) { g.sample_rate = 8000; }, "stt.frontend.sample_rate must be 16000"},
        Case{"odd_n_fft", [](Geometry& g) { g.n_fft = 255; }, "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        Case{"hop_over_n_fft", [](Geometry& g) { g.hop_length = 257; },
             "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        Case{"context_over_frame", [](Geometry& g) { g.context_samples = 513; },
             "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        Case{"reflect_pad_is_window", [](Geometry& g) { g.reflect_pad = 576; },
             "reflect_pad must be in [0, context + frame)"},
        Case{"short_padded_frame", [](Geometry& g) { g.frame_samples = 100, g.context_samples = 0, g.reflect_pad = 0; },
             "padded frame shorter than n_fft"},
        Case{"hidden_100", [](Geometry& g) { g.lstm_hidden = 100; }, "lstm_hidden must be a positive multiple of 8"},
        Case{"channels0_128", [](Geometry& g) { g.encoder_channels[0] = 128; },
             "encoder_channels[0] must equal n_fft / 2 + 1"},
        Case{"zero_stride", [](Geometry& g) { g.encoder_strides[2] = 0; },
             "encoder channels and strides must be positive"},
        Case{"hostile_sizes", hostile, "derived weights or scoring buffers would exceed 1 GiB"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.what); });

// The kind of a key is checked as well as its presence. n_fft written with the int32 setter is
// refused as the wrong type, a strides array of 3 is refused, and channels written as u32 are
// refused even with the standard values.
TEST(SileroHParams, KeysMissingOrOfTheWrongKindAreRefused) {
    struct KeyCase {
        std::function<void(transcribe::testkit::GgufFixture&)> edit;
        const char* message;
    };
    const KeyCase cases[] = {
        {[](auto& f) { f.remove("stt.silero_vad.lstm_hidden"); },
         "silero_vad: required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type"},
        {[](auto& f) { f.set_i32("stt.frontend.n_fft", 256); },
         "silero_vad: required KV \"stt.frontend.n_fft\" missing or wrong type"},
        {[](auto& f) { f.set_arr_i32("stt.silero_vad.encoder_strides", {1, 2, 2}); },
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {[](auto& f) { f.set_arr_u32("stt.silero_vad.encoder_channels", {129, 128, 64, 64, 128}); },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
    };
    for (const KeyCase& c : cases) {
        transcribe::testkit::LogCapture log;
        HParams hp;
        EXPECT_EQ(read(Geometry{}, hp, c.edit), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
}

// Sizes whose products do not fit in 64 bits must be refused, not wrapped into small ones.
TEST(SileroHParams, SizePlanRefusesProductsBeyond64Bits) {
    HParams hp = transcribe::silero_vad::legacy_hparams();
    // Steps and channels at these sizes multiply past 64 bits, so plan_sizes must return false
    // instead of a wrapped small size.
    hp.stft_frames = INT32_MAX;
    hp.encoder_steps = {INT32_MAX, INT32_MAX, INT32_MAX, 1};
    hp.encoder_channels = {129, 4096, 4096, 4096, 128};
    transcribe::silero_vad::SizePlan plan;
    EXPECT_FALSE(transcribe::silero_vad::plan_sizes(hp, plan));
    EXPECT_TRUE(transcribe::silero_vad::plan_sizes(transcribe::silero_vad::legacy_hparams(), plan));
    // The first dense convolution matrix of the legacy geometry is 4 × 136 × 4 × 128 = 278528
    // entries.
    EXPECT_EQ(plan.conv_matrix[0], 4 * 136 * 4 * 128);
}

} // namespace
