/*
 * Tests MelFrontend, which produces log-mel features as n_mels rows by frame columns stored
 * row-major. One Python reference run covers seven configurations that mix padding modes, windows,
 * normalisations and FFT sizes, and each result is compared with compute() under its own
 * tolerance. The other tests check frame counts and refusal of short input, where compute returns
 * 1 and leaves the caller's buffers as they were. They also cover the normalisation modes, a given
 * filterbank, window names, bit-identical results across thread counts, cancellation through the
 * stop callback, and refusal by validate_mel_config, validate_mel_sizes and the constructor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gguf_fixture.h"
#include "log_lines.h"
#include "audio/mel.h"
#include "random_weights.h"
#include "reference.h"

namespace transcribe {
namespace {

// Noise over a few tones, so every band has energy.
std::vector<float> test_audio(size_t n, uint64_t seed) {
    // Adds 440 Hz and 2500 Hz tones at a 16 kHz rate to noise in ±0.05.
    auto x = testkit::random_uniform(n, seed, -0.05f, 0.05f);
    for (size_t i = 0; i < n; ++i)
        x[i] += 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f) +
                0.1f * std::sin(2.0f * 3.14159265f * 2500.0f * i / 16000.0f);
    return x;
}

MelConfig whisper_like() {
    MelConfig c;
    c.n_mels = 80;
    c.n_fft = 400;
    c.win_length = 400;
    c.window = "hann_periodic";
    c.pre_emphasis = 0.0f;
    c.normalize = "per_utterance";
    return c;
}

struct Features {
    int status;
    std::vector<float> v;
    int rows = 0, cols = 0;
};

// compute writes the features, rows and cols through references and returns the status. threads
// and target are passed as given.
Features run(const MelConfig& c, const std::vector<float>& x, int threads = 1, int target = 0) {
    Features f;
    f.status = MelFrontend(c).compute(x.data(), x.size(), f.v, f.rows, f.cols, threads, target);
    return f;
}

std::string to_json(const MelConfig& c, int target) {
    std::ostringstream o;
    // Nine significant digits let every float value, such as 0.97f, pass through the JSON and back
    // without change.
    o.precision(9);
    o << "{\"sample_rate\":" << c.sample_rate << ",\"n_mels\":" << c.n_mels << ",\"n_fft\":" << c.n_fft
      << ",\"win_length\":" << c.win_length << ",\"hop_length\":" << c.hop_length
      << ",\"pre_emphasis\":" << c.pre_emphasis << ",\"f_min\":" << c.f_min << ",\"f_max\":" << c.f_max
      << ",\"pad_mode\":\"" << c.pad_mode << "\",\"window\":\"" << c.window << "\",\"normalize\":\"" << c.normalize
      << "\",\"global_log_mel_max\":" << c.global_log_mel_max << ",\"log_clamp_min\":" << c.log_clamp_min
      << ",\"top_db\":" << c.top_db << ",\"ceil_frames\":" << (c.ceil_frames ? "true" : "false")
      << ",\"target_frames\":" << target << "}";
    return o.str();
}

struct RefCase {
    const char* what;
    MelConfig config;
    float tolerance;
};

std::vector<RefCase> reference_cases() {
    std::vector<RefCase> out;
    // Each case carries its own bound on the largest absolute difference from the reference.
    out.push_back({"whisper per_utterance (mixed radix)", whisper_like(), 1e-4f});
    MelConfig g = whisper_like();
    g.normalize = "global";
    g.n_mels = 128;
    out.push_back({"global 128 bands", g, 1e-4f});
    out.push_back({"default per_feature (power of two)", MelConfig{}, 1e-4f});
    MelConfig s;
    s.normalize = "sentence_mean";
    s.top_db = 80.0f;
    s.pad_mode = "constant";
    s.window = "hamming_periodic";
    s.pre_emphasis = 0.0f;
    out.push_back({"sentence_mean, constant padding", s, 1e-4f});
    MelConfig n;
    n.normalize = "none";
    n.pad_mode = "none";
    n.n_fft = 256;
    n.win_length = 200;
    n.hop_length = 100;
    n.n_mels = 40;
    n.log_clamp_min = 1e-5f;
    out.push_back({"raw log-mel, no padding", n, 1e-5f});
    MelConfig nr = n; // unpadded input frames the same way on the mixed-radix path
    nr.n_fft = 400;
    nr.win_length = 300;
    nr.log_clamp_min = 0.0f;
    out.push_back({"raw log-mel, no padding, mixed radix", nr, 1e-4f});
    MelConfig pf = whisper_like();
    pf.normalize = "per_feature";
    pf.pad_mode = "constant";
    pf.pre_emphasis = 0.97f;
    out.push_back({"per_feature, mixed radix, constant padding", pf, 5e-4f});
    return out;
}

// One reference run for every case: the script cross-checks its spectra with torch.stft
// wherever torch frames the signal the same way.
TEST(MelReference, MatchesNumpyAndTorch) {
    const auto x = test_audio(16000 + 123, 7);
    const std::string in = testkit::temp_path("mel-in.f32");
    testkit::write_f32_file(in, x);
    const auto cases = reference_cases();
    // The argument layout is the input path followed by (config, output) pairs, so the output of
    // case i is args[2 + 2i].
    std::vector<std::string> args{in}, files{in};
    for (const auto& rc : cases) {
        const std::string cfg = testkit::temp_path("mel.json"), out = testkit::temp_path("mel-out.f32");
        std::ofstream(cfg) << to_json(rc.config, 0);
        args.insert(args.end(), {cfg, out});
        files.insert(files.end(), {cfg, out});
    }
    ASSERT_EQ(testkit::run_reference(std::string(AUDIO_TEST_DIR) + "/mel_reference.py", args), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const RefCase& rc = cases[i];
        SCOPED_TRACE(rc.what);
        // Two threads are used here. Thread independence is tested separately below.
        const Features f = run(rc.config, x, 2);
        ASSERT_EQ(f.status, 0);
        const auto want = testkit::read_f32_file(args[2 + 2 * i]);
        // The reference output must have exactly rows × cols values before any values are
        // compared.
        ASSERT_EQ(want.size(), static_cast<size_t>(f.rows) * f.cols);
        const float diff = testkit::max_abs_diff(f.v, want);
        EXPECT_LT(diff, rc.tolerance);
        std::printf("%s: max abs diff %g\n", rc.what, static_cast<double>(diff));
    }
    for (const auto& f : files) std::filesystem::remove(f);
}

TEST(MelFrames, CountsFramesAndRefusesShortInput) {
    struct Case {
        const char* what;
        MelConfig config;
        size_t n;
        int status;
        int cols;
    };
    MelConfig w = whisper_like();
    MelConfig wc = w;
    wc.ceil_frames = true;
    MelConfig big;
    big.n_fft = 1024;
    big.win_length = 1024;
    big.hop_length = 100;
    MelConfig big_const = big;
    big_const.pad_mode = "constant";
    MelConfig none;
    none.pad_mode = "none";
    // For constant padding, 300 samples with a hop of 100 give 1 + 300/100 = 4 columns. Without
    // padding, 400 samples fill one 400-sample window exactly and 399 fill none.
    const Case cases[] = {
        {"30 s whisper", w, 480000, 0, 3000},
        {"30 s ceil frames", wc, 480000, 0, 2999},
        {"one frame", w, 100, 1, 0},
        {"no samples", w, 0, 1, 0},
        {"reflect needs n_fft/2+1", big, 300, 1, 0},
        {"constant padding", big_const, 300, 0, 4},
        {"shorter than window", none, 399, 1, 0},
        {"exactly one window", none, 400, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto x = test_audio(c.n, 3);
        // out, rows and cols are pre-filled so a refused call can be seen to leave them untouched.
        std::vector<float> out{42.0f};
        int rows = -1, cols = -1;
        EXPECT_EQ(MelFrontend(c.config).compute(x.data(), x.size(), out, rows, cols, 0, 0), c.status);
        if (c.status == 0) {
            EXPECT_EQ(rows, static_cast<int>(c.config.n_mels));
            EXPECT_EQ(cols, c.cols);
            // Every value in a successful result must be finite.
            for (float v : out) ASSERT_TRUE(std::isfinite(v));
        } else {
            EXPECT_EQ(out, std::vector<float>{42.0f});
        }
    }
}

TEST(MelNormalisation, WhisperClampAndKeptFrames) {
    const auto x = test_audio(480000, 5);
    const Features f = run(whisper_like(), x, 0);
    ASSERT_EQ(f.status, 0);
    // Values are clamped to within 8 of the log maximum and then mapped through (v + 4)/4, so no
    // output lies more than 2 below the output maximum.
    const float mx = *std::max_element(f.v.begin(), f.v.end());
    for (float v : f.v) ASSERT_GE(v, mx - 2.0f - 1e-6f); // (max - 8 + 4) / 4
    MelConfig g = whisper_like();
    g.normalize = "global";
    // A target above the frames this input yields is refused with status 1. Targets of 3001 and
    // 1500 set the column count.
    EXPECT_EQ(run(g, x, 1, 3002).status, 1);
    EXPECT_EQ(run(g, x, 1, 3001).cols, 3001);
    const Features kept = run(g, x, 1, 1500);
    EXPECT_EQ(kept.cols, 1500);
}

TEST(MelNormalisation, PerFeatureConstantPaddingZeroesTheLastColumn) {
    MelConfig c;
    c.pad_mode = "constant";
    const Features f = run(c, test_audio(8000, 2));
    ASSERT_EQ(f.status, 0);
    // Each band is checked for a zero last column and a mean of zero over the remaining columns.
    for (int m = 0; m < f.rows; ++m) {
        const float* row = f.v.data() + static_cast<size_t>(m) * f.cols;
        // With constant padding, the last column is excluded from the per-band mean and set to
        // zero.
        EXPECT_EQ(row[f.cols - 1], 0.0f);
        double sum = 0;
        for (int t = 0; t + 1 < f.cols; ++t) sum += row[t];
        EXPECT_NEAR(sum / (f.cols - 1), 0.0, 1e-4);
    }
}

TEST(MelNormalisation, RawLogMelZeroesColumnsPastTheSignal) {
    MelConfig c;
    c.normalize = "none";
    const Features f = run(c, test_audio(16000, 2));
    // One second at the default framing gives 101 columns, and the last one is zeroed in every
    // band.
    ASSERT_EQ(f.cols, 101);
    for (int m = 0; m < f.rows; ++m) EXPECT_EQ(f.v[static_cast<size_t>(m) * 101 + 100], 0.0f);
}

TEST(MelNormalisation, SingleFrameHasNoNaN) {
    MelConfig c;
    c.pad_mode = "none";
    const Features f = run(c, test_audio(400, 2));
    ASSERT_EQ(f.cols, 1);
    // A single column normalised per feature comes out as all zeros, not NaN.
    for (float v : f.v) EXPECT_EQ(v, 0.0f);
}

TEST(MelFilterbank, ZeroRowGivesTheLogFloor) {
    for (int n_fft : {512, 400}) {
        MelConfig c;
        c.n_fft = n_fft;
        c.n_mels = 4;
        c.normalize = "none";
        c.pad_mode = "constant";
        c.filterbank.assign(4 * static_cast<size_t>(n_fft / 2 + 1), 0.01f);
        // Row 1 of the given filterbank is all zero, while the other rows weight every bin by
        // 0.01.
        std::fill(c.filterbank.begin() + (n_fft / 2 + 1), c.filterbank.begin() + 2 * (n_fft / 2 + 1), 0.0f);
        const Features f = run(c, test_audio(4000, 1));
        ASSERT_EQ(f.status, 0);
        // Index cols + t is row 1. Every column except the last lands on the same log-floor value.
        for (int t = 0; t < f.cols - 1; ++t) EXPECT_NEAR(f.v[static_cast<size_t>(f.cols) + t], -16.6355f, 1e-4f);
    }
}

TEST(MelWindow, NamesAndPlacement) {
    MelConfig a, b;
    a.window = "hamming"; // not a known name: symmetric Hann
    const auto x = test_audio(8000, 4);
    EXPECT_EQ(run(a, x).v, run(b, x).v);
    // An explicit window of win_length values replaces the computed one.
    MelConfig given;
    given.window_values.resize(400);
    // These are symmetric Hann values over 400 samples, dividing by 399.
    for (int i = 0; i < 400; ++i) given.window_values[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / 399));
    const Features g = run(given, x), h = run(b, x);
    ASSERT_EQ(g.v.size(), h.v.size());
    // Agreement is within 1e-3, not bit for bit, with the computed default window.
    EXPECT_LT(testkit::max_abs_diff(g.v, h.v), 1e-3f);
    MelConfig bad = given;
    bad.window_values.resize(399);
    // window_values must hold exactly win_length values, here 399 against 400.
    EXPECT_EQ(validate_mel_config(bad, "fam"), 4);
}

TEST(MelThreads, OutputDoesNotDependOnThreadCount) {
    const auto x = test_audio(48000, 9);
    for (MelConfig c : {MelConfig{}, whisper_like()}) {
        const Features one = run(c, x, 1);
        // Three and sixteen threads must reproduce the single-threaded result bit for bit.
        for (int threads : {3, 16}) EXPECT_EQ(run(c, x, threads).v, one.v) << threads;
    }
}

// Long enough for several workers, each taking a run of blocks; a frame count that is no multiple
// of any block size leaves a partial last block.
TEST(MelThreads, WorkersSplittingALongInputGiveTheSameBits) {
    // The extra 77 samples keep the frame count off round block sizes.
    const auto x = test_audio(16000 * 12 + 77, 3);
    for (MelConfig c : {MelConfig{}, whisper_like()}) {
        const Features one = run(c, x, 1);
        ASSERT_EQ(one.status, 0);
        for (int threads : {2, 3, 7}) EXPECT_EQ(run(c, x, threads).v, one.v) << threads;
    }
}

TEST(MelConfigCheck, RefusesConfigurationsThatWouldWriteOutOfBounds) {
    struct Case {
        const char* what;
        void (*change)(MelConfig&);
    };
    // Each case changes one field of the defaults. The short filterbank is one value under 128
    // rows of 257 bins.
    const Case cases[] = {
        {"window longer than fft", [](MelConfig& c) { c.win_length = 513; }},
        {"odd fft", [](MelConfig& c) { c.n_fft = 401; c.win_length = 401; }},
        {"zero hop", [](MelConfig& c) { c.hop_length = 0; }},
        {"no bands", [](MelConfig& c) { c.n_mels = 0; }},
        {"f_max above nyquist", [](MelConfig& c) { c.f_max = 9000; }},
        {"f_min above f_max", [](MelConfig& c) { c.f_min = 8000; c.f_max = 100; }},
        {"NaN f_min", [](MelConfig& c) { c.f_min = NAN; }},
        {"short filterbank", [](MelConfig& c) { c.filterbank.assign(128 * 257 - 1, 0.0f); }},
        {"zero sample rate", [](MelConfig& c) { c.sample_rate = 0; }},
        {"more bands than an int holds", [](MelConfig& c) { c.n_mels = 0x80000000u; }},
        {"more bands than any front end uses", [](MelConfig& c) { c.n_mels = 1025; c.f_max = 8000; }},
        {"fft longer than a second", [](MelConfig& c) { c.n_fft = 16386; }},
        // 2 x 8191: a direct transform of length 8191 for every frame.
        {"fft size with a large odd factor", [](MelConfig& c) { c.n_fft = 16382; }},
        {"frames far denser than the fft size calls for", [](MelConfig& c) { c.n_fft = 4096; c.hop_length = 1; }},
    };
    // The defaults themselves pass with status 0.
    EXPECT_EQ(validate_mel_config(MelConfig{}, "fam"), 0);
    for (const auto& c : cases) {
        MelConfig cfg;
        c.change(cfg);
        testkit::clear_log();
        EXPECT_EQ(validate_mel_config(cfg, "fam"), 4) << c.what;
        EXPECT_TRUE(testkit::logged("fam: unusable log-mel front-end configuration", 3)) << c.what;
        EXPECT_THROW(MelFrontend{cfg}, std::invalid_argument) << c.what;
    }
    // With the filterbank given, the band edges are never used, so they cannot refuse it.
    MelConfig given;
    given.n_mels = 2;
    given.filterbank.assign(2 * 257, 0.5f);
    given.f_min = 9000;
    given.f_max = 100;
    // With the filterbank given, f_min above f_max and above Nyquist still passes.
    EXPECT_EQ(validate_mel_config(given, "fam"), 0);
}

// The sizes of every front end in use pass the bound on work per second of audio, with room.
TEST(MelConfigCheck, CommonFrontEndSizesPass) {
    // Each row is {n_fft, hop_length, n_mels}, with the window equal to the FFT size.
    const int sizes[][3] = {{400, 160, 80}, {400, 160, 128}, {512, 160, 128}, {320, 160, 80},
                            {480, 160, 80}, {1024, 256, 128}, {2048, 512, 229}, {1200, 240, 128}};
    for (const auto& s : sizes) {
        MelConfig c;
        c.n_fft = s[0];
        c.win_length = s[0];
        c.hop_length = s[1];
        c.n_mels = uint32_t(s[2]);
        EXPECT_EQ(validate_mel_sizes(c, "fam"), 0) << s[0];
    }
}

// The caller's stop request is asked on the calling thread between blocks of frames; once it
// says stop, every worker stops and the output is left as it was.
TEST(MelThreads, StopsWhenTheCallerAsks) {
    const auto x = test_audio(16000 * 30, 4);
    const MelFrontend fe(whisper_like());
    for (int threads : {1, 4}) {
        std::vector<float> out{42.0f};
        int rows = -1, cols = -1, asked = 0;
        const std::thread::id caller = std::this_thread::get_id();
        bool other_thread = false;
        // The callback counts its calls, records whether any came from another thread, and asks to
        // stop on the second call.
        const int st = fe.compute(x.data(), x.size(), out, rows, cols, threads, 0, [&] {
            other_thread = other_thread || std::this_thread::get_id() != caller;
            return ++asked == 2;
        });
        // The stopped call returns k_stopped and leaves out, rows and cols unchanged for both 1
        // and 4 threads.
        EXPECT_EQ(st, MelFrontend::k_stopped) << threads;
        EXPECT_EQ(asked, 2) << threads;
        EXPECT_FALSE(other_thread);
        EXPECT_EQ(out, std::vector<float>{42.0f});
        EXPECT_EQ(rows, -1);
    }
    std::vector<float> out;
    int rows = 0, cols = 0;
    // A callback that never asks to stop gives the normal 3000 columns for 30 s of audio.
    EXPECT_EQ(fe.compute(x.data(), x.size(), out, rows, cols, 2, 0, [] { return false; }), 0);
    EXPECT_EQ(cols, 3000);
}

} // namespace
} // namespace transcribe
