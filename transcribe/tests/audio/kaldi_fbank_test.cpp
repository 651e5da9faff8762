/*
 * Tests KaldiFbankFrontend, the Kaldi-style filter-bank front end, against a Python reference and
 * against its own framing rules. The reference test writes the input, one JSON configuration per
 * parameter set and any CMVN file to temporary files, runs the script once for all of them, and
 * then compares each output file with compute(). The other tests check frame counts, edge padding
 * in low-frame-rate stacking, the constant value silence produces, the log offset from upscaling,
 * and that validate_kaldi_fbank_params and the constructor refuse the same bad parameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gguf_fixture.h"
#include "audio/kaldi_fbank.h"
#include "log_lines.h"
#include "random_weights.h"
#include "reference.h"

namespace transcribe {
namespace {

// Produces a 300 Hz tone of amplitude 0.2 at a 16 kHz rate over noise in ±0.02.
std::vector<float> speechish(size_t n, uint64_t seed) {
    auto x = testkit::random_uniform(n, seed, -0.02f, 0.02f);
    for (size_t i = 0; i < n; ++i) x[i] += 0.2f * std::sin(2.0f * 3.14159265f * 300.0f * i / 16000.0f);
    return x;
}

// Configures stacking of 7 consecutive frames every 6 frames. out_dim must hold all 7 blocks of 80
// values, or validation refuses it.
KaldiFbankParams sensevoice_like() {
    KaldiFbankParams p;
    p.lfr_m = 7;
    p.lfr_n = 6;
    p.out_dim = 7 * 80;
    p.upscale_samples = true;
    return p;
}

// Builds the JSON by hand. cmvn is the path of the shift-and-scale file, or empty when none is
// used.
std::string to_json(const KaldiFbankParams& p, const std::string& cmvn) {
    std::ostringstream o;
    o << "{\"n_mels\":" << p.n_mels << ",\"sample_rate\":" << p.sample_rate << ",\"frame_length\":" << p.frame_length
      << ",\"frame_shift\":" << p.frame_shift << ",\"lfr_m\":" << p.lfr_m << ",\"lfr_n\":" << p.lfr_n
      << ",\"out_dim\":" << p.out_dim << ",\"upscale_samples\":" << (p.upscale_samples ? "true" : "false")
      << ",\"cmvn\":\"" << cmvn << "\"}";
    return o.str();
}

TEST(FbankReference, MatchesNumpyAndTorchaudio) {
    KaldiFbankParams with_cmvn = sensevoice_like();
    with_cmvn.out_dim = 7 * 80 + 3; // room beyond the stacked blocks stays 0 before the affine step
    with_cmvn.apply_cmvn = true;
    // Shift and scale each have one value per output column, including the 3 columns beyond the
    // stacked blocks.
    with_cmvn.cmvn_shift = testkit::random_uniform(static_cast<size_t>(with_cmvn.out_dim), 11, -10.0f, 0.0f);
    with_cmvn.cmvn_scale = testkit::random_uniform(static_cast<size_t>(with_cmvn.out_dim), 12, 0.1f, 0.5f);
    KaldiFbankParams plain;
    plain.upscale_samples = true;
    KaldiFbankParams small;
    small.n_mels = 23;
    small.out_dim = 23;
    small.frame_length = 200;
    small.frame_shift = 80;
    small.sample_rate = 8000;
    small.upscale_samples = true;
    const auto x = speechish(16000 + 77, 5);
    const std::string in = testkit::temp_path("fbank-in.f32");
    testkit::write_f32_file(in, x);
    // args starts with the input path, followed by a (config, output) pair for each case in order,
    // so the output of case i is args[2 + 2i]. CMVN files go only into files, for removal.
    const std::vector<const KaldiFbankParams*> cases{&plain, &with_cmvn, &small};
    std::vector<std::string> args{in}, files{in};
    for (const auto* p : cases) {
        const std::string cfg = testkit::temp_path("fbank.json"), out = testkit::temp_path("fbank-out.f32");
        std::string cmvn;
        if (p->apply_cmvn) {
            cmvn = testkit::temp_path("cmvn.f32");
            // The CMVN file holds every shift value followed by every scale value.
            std::vector<float> both = p->cmvn_shift;
            both.insert(both.end(), p->cmvn_scale.begin(), p->cmvn_scale.end());
            testkit::write_f32_file(cmvn, both);
            files.push_back(cmvn);
        }
        std::ofstream(cfg) << to_json(*p, cmvn);
        args.insert(args.end(), {cfg, out});
        files.insert(files.end(), {cfg, out});
    }
    // A single script run produces all the reference outputs, and a non-zero exit fails the test.
    ASSERT_EQ(testkit::run_reference(std::string(AUDIO_TEST_DIR) + "/fbank_reference.py", args), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const KaldiFbankParams* p = cases[i];
        std::vector<float> got;
        // compute returns the number of output rows U and fills got with U × out_dim values.
        const int U = KaldiFbankFrontend(*p).compute(x.data(), x.size(), got);
        ASSERT_GT(U, 0);
        const auto want = testkit::read_f32_file(args[2 + 2 * i]);
        ASSERT_EQ(want.size(), static_cast<size_t>(U) * p->out_dim);
        const float diff = testkit::max_abs_diff(got, want);
        std::printf("fbank %d bands, lfr %d/%d: max abs diff %g\n", p->n_mels, p->lfr_m, p->lfr_n, static_cast<double>(diff));
        // The bound is absolute, 2e-3, on the largest difference over all values.
        EXPECT_LT(diff, 2e-3f);
    }
    for (const auto& f : files) std::filesystem::remove(f);
}

TEST(FbankFrames, SnipsEdgesAndStacksLowFrameRate) {
    KaldiFbankParams plain;
    plain.upscale_samples = true;
    const auto x = speechish(16000, 3);
    std::vector<float> F;
    // 98 frames matches 1 + ⌊(16000 − 400)/160⌋ for 400-sample frames moved 160 samples, with no
    // frame running past the end.
    ASSERT_EQ(KaldiFbankFrontend(plain).compute(x.data(), x.size(), F), 98);
    ASSERT_EQ(F.size(), 98u * 80u);

    std::vector<float> out{1.0f};
    // 399 samples is one short of a frame. The call returns 0 and empties the output, which was
    // pre-filled so that the clearing shows.
    EXPECT_EQ(KaldiFbankFrontend(plain).compute(x.data(), 399, out), 0);
    EXPECT_TRUE(out.empty());

    std::vector<float> L;
    // With 98 frames and a step of 6, there are ⌈98/6⌉ = 17 stacked rows.
    ASSERT_EQ(KaldiFbankFrontend(sensevoice_like()).compute(x.data(), x.size(), L), 17);
    auto frame = [&](int r) { return std::vector<float>(F.begin() + r * 80, F.begin() + (r + 1) * 80); };
    auto block = [&](int u, int a) {
        // Each stacked row holds 7 blocks of 80, that is 560 values, and block a starts at a·80.
        const auto* row = L.data() + static_cast<size_t>(u) * 560 + static_cast<size_t>(a) * 80;
        return std::vector<float>(row, row + 80);
    };
    // The first and last frames repeat at the edges.
    const int first[7] = {0, 0, 0, 0, 1, 2, 3};
    // Row 16 starts at 16·6 − 3 = 93 and would reach frames 98 and 99, which repeat frame 97. Row
    // 0 starts 3 frames before frame 0, and those positions repeat frame 0.
    const int last[7] = {93, 94, 95, 96, 97, 97, 97};
    for (int a = 0; a < 7; ++a) {
        EXPECT_EQ(block(0, a), frame(first[a])) << a;
        EXPECT_EQ(block(16, a), frame(last[a])) << a;
    }
}

TEST(FbankValues, SilenceAndUpscaling) {
    KaldiFbankParams p;
    std::vector<float> silence(400, 0.0f), out;
    // A 400-sample silent input gives exactly one frame, with the same value in every band.
    ASSERT_EQ(KaldiFbankFrontend(p).compute(silence.data(), silence.size(), out), 1);
    for (float v : out) EXPECT_NEAR(v, -15.9424f, 1e-4f);

    const auto x = speechish(4000, 8);
    std::vector<float> a, b;
    KaldiFbankFrontend(p).compute(x.data(), x.size(), a);
    p.upscale_samples = true;
    KaldiFbankFrontend(p).compute(x.data(), x.size(), b);
    // Upscaling multiplies the samples by 32768, which multiplies power by 32768². Each log value
    // therefore rises by 2·ln 32768 ≈ 20.79.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(b[i] - a[i], 2.0f * std::log(32768.0f), 1e-2f);
}

TEST(FbankParamsCheck, RefusesParametersThatWouldWriteOutOfBounds) {
    struct Case {
        const char* what;
        void (*change)(KaldiFbankParams&);
    };
    // Each case takes the default parameters and changes one thing. For example, out_dim of 559 is
    // one short of 7 blocks of 80.
    const Case cases[] = {
        {"out_dim too small", [](KaldiFbankParams& p) { p.lfr_m = 7; p.out_dim = 7 * 80 - 1; }},
        {"zero shift", [](KaldiFbankParams& p) { p.frame_shift = 0; }},
        {"zero lfr_n", [](KaldiFbankParams& p) { p.lfr_n = 0; }},
        {"zero lfr_m", [](KaldiFbankParams& p) { p.lfr_m = 0; }},
        {"cmvn too short", [](KaldiFbankParams& p) { p.apply_cmvn = true; p.cmvn_shift.assign(80, 0); p.cmvn_scale.assign(79, 1); }},
        {"no bands", [](KaldiFbankParams& p) { p.n_mels = 0; }},
        {"no frame", [](KaldiFbankParams& p) { p.frame_length = 0; }},
        {"frame longer than a second", [](KaldiFbankParams& p) { p.frame_length = 16385; }},
        {"more bands than any front end uses", [](KaldiFbankParams& p) { p.n_mels = 1025; p.out_dim = 1025; }},
        {"sample rate below the 20 Hz floor", [](KaldiFbankParams& p) { p.sample_rate = 40; }},
    };
    EXPECT_EQ(validate_kaldi_fbank_params(KaldiFbankParams{}, "fam"), 0);
    for (const auto& c : cases) {
        KaldiFbankParams p;
        c.change(p);
        testkit::clear_log();
        // The validator returns 4 and logs the shown line with level argument 3, and the
        // constructor throws std::invalid_argument for the same parameters.
        EXPECT_EQ(validate_kaldi_fbank_params(p, "fam"), 4) << c.what;
        EXPECT_TRUE(testkit::logged("fam: unusable filter-bank front-end configuration", 3)) << c.what;
        EXPECT_THROW(KaldiFbankFrontend{p}, std::invalid_argument) << c.what;
    }
}

} // namespace
} // namespace transcribe
