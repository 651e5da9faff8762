// Probabilities against the PyTorch reference of the network, computed in the same run on
// random weights, for the standard geometry and for a smaller one with other strides.
#include <gtest/gtest.h>

#include <iostream>

#include "reference.h"
#include "silero_fixture.h"

namespace {

using silero_test::Geometry;

struct RefCase {
    const char* what;
    Geometry geometry;
};
// Names each case in gtest output by its label.
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.what; }

// n_fft 128 gives 128/2+1 = 65 bins, the same as the first encoder width here.
Geometry small_geometry() {
    Geometry g;
    g.n_fft = 128;
    g.hop_length = 64;
    g.frame_samples = 256;
    g.context_samples = 32;
    g.reflect_pad = 32;
    g.lstm_hidden = 16;
    g.encoder_channels = {65, 24, 16, 16, 8};
    g.encoder_strides = {2, 2, 2, 1};
    return g;
}

class SileroReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(SileroReference, ProbabilitiesMatchTheTorchReference) {
    const Geometry& g = GetParam().geometry;
    const std::string model_path = silero_test::write_gguf("ref", g, silero_test::random_weights(g, 31));
    transcribe_model* model = silero_test::load(model_path);
    ASSERT_NE(model, nullptr);
    const std::vector<float> audio = silero_test::test_audio(40, 17);
    const std::string audio_path = transcribe::testkit::temp_path("ref_audio.f32");
    const std::string out_path = transcribe::testkit::temp_path("ref_probs.f32");
    transcribe::testkit::write_f32_file(audio_path, audio);
    ASSERT_EQ(transcribe::testkit::run_reference(std::string(SILERO_TEST_DIR) + "/reference_silero.py",
                                                 {model_path, audio_path, out_path}),
              0);
    const std::vector<float> want = transcribe::testkit::read_f32_file(out_path);
    // Pieces of seven frames plus 5 samples never align with frame edges; one-frame pieces must
    // then give exactly the same numbers.
    const std::vector<float> got = silero_test::score(model, audio, {int(g.frame_samples) * 7 + 5});
    const std::vector<float> single = silero_test::score(model, audio, {int(g.frame_samples)});
    transcribe_model_free(model);
    ASSERT_EQ(got.size(), want.size());
    // test_audio makes 40*512 samples whatever the geometry, so the small geometry with 256-sample
    // frames yields 80 probabilities.
    ASSERT_EQ(got.size(), audio.size() / g.frame_samples);
    const float diff = transcribe::testkit::max_abs_diff(got, want);
    std::cout << GetParam().what << ": largest difference from the reference " << diff << "\n";
    EXPECT_LT(diff, 2e-5f);
    EXPECT_EQ(single, got);
    // Random weights that saturate would hide errors: the reference must move.
    const auto [lo, hi] = std::minmax_element(want.begin(), want.end());
    // A spread of at least 0.01 between the lowest and highest reference probability.
    EXPECT_GT(*hi - *lo, 0.01f);
}

INSTANTIATE_TEST_SUITE_P(Geometries, SileroReference,
                         ::testing::Values(RefCase{"standard", Geometry{}}, RefCase{"small", small_geometry()}),
                         [](const ::testing::TestParamInfo<RefCase>& i) { return std::string(i.param.what); });

} // namespace
