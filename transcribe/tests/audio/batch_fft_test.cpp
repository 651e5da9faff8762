// The frame-batched FFT against a direct DFT for lengths that exercise every radix, and every
// instruction set this CPU runs against the portable kernels, lane by lane.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/batch_fft.h"
#include "random_weights.h"

namespace transcribe::mel {
namespace {

// Collects the kernel sets that batch_kernels_named resolves on this machine, in the order
// generic, avx2, avx512, and skips any name that comes back null. The list is shorter on CPUs
// without the wider instruction sets. A later test takes the front entry as the portable
// reference, so "generic" has to resolve.
std::vector<const BatchKernels*> kernels_here() {
    std::vector<const BatchKernels*> out;
    for (const char* name : {"generic", "avx2", "avx512"})
        if (const BatchKernels* k = batch_kernels_named(name)) out.push_back(k);
    return out;
}

// |DFT|² of one real frame, in long double.
std::vector<double> direct_power(const std::vector<double>& x) {
    // Computes bins 0..n/2 with an O(n²) sum in long double. The product j·k is reduced modulo n
    // before it is scaled, which keeps every angle inside one turn rather than letting it grow to
    // about n²/2 radians. For example, with n = 8, j = 5 and k = 3, the product 15 reduces to 7,
    // giving the angle −2π·7/8.
    const size_t n = x.size();
    // A real frame has a conjugate-symmetric spectrum, so bins 0..n/2 hold every distinct power. A
    // length of 1 gives the single DC bin.
    std::vector<double> p(n / 2 + 1);
    for (size_t k = 0; k < p.size(); ++k) {
        long double re = 0, im = 0;
        for (size_t j = 0; j < n; ++j) {
            const long double a = -2.0L * M_PIl * static_cast<long double>((j * k) % n) / n;
            re += x[j] * std::cos(a);
            im += x[j] * std::sin(a);
        }
        p[k] = static_cast<double>(re * re + im * im);
    }
    return p;
}

// Lane l holds frame l; returns bins x lanes powers.
template <class S>
std::vector<float> batch_power(const BatchKernels& k, int n, const std::vector<std::vector<double>>& frames) {
    // The element type selects the lane count: float uses lanes32 and double uses lanes64.
    const BatchFft<S> fft(n);
    const int lanes = sizeof(S) == 4 ? k.lanes32 : k.lanes64;
    // Both buffers are lane-interleaved, and work holds batch_work_values(n) values per lane.
    AlignedBuffer<S> in(static_cast<size_t>(n) * lanes), work(batch_work_values(n) * lanes);
    AlignedBuffer<float> power(static_cast<size_t>(fft.bins()) * lanes);
    // Sample j of lane l goes to j·lanes + l. With fewer frames than lanes, the frames repeat in
    // turn: 3 frames over 8 lanes fill lanes 0..7 with frames 0,1,2,0,1,2,0,1.
    for (int l = 0; l < lanes; ++l)
        for (int j = 0; j < n; ++j) in.data()[j * lanes + l] = static_cast<S>(frames[l % frames.size()][j]);
    // The power kernel is chosen at compile time from the element width, so the float and double
    // paths never mix.
    if constexpr (sizeof(S) == 4)
        k.power32(fft.tables(), in.data(), power.data(), work.data());
    else
        k.power64(fft.tables(), in.data(), power.data(), work.data());
    // The result is bins × lanes with the lane index varying fastest, so bin b of lane l sits at
    // b·lanes + l.
    return {power.data(), power.data() + power.size()};
}

TEST(BatchFft, MatchesTheDirectTransformForEveryRadix) {
    // 1 and odd lengths run the complex transform; the rest pack two samples per value. The
    // halves cover radix 4, 2, 3, 5, a larger prime (7, 11, 13, 97) and products of them.
    for (int n : {1, 2, 3, 6, 8, 10, 14, 26, 97, 194, 320, 400, 512, 660}) {
        std::vector<std::vector<double>> frames;
        // Builds three different frames per length, and each seed depends on both the frame index
        // and n.
        for (uint64_t f = 0; f < 3; ++f) {
            const auto v = testkit::random_uniform(static_cast<size_t>(n), 11 + f + 7 * n, -1.0f, 1.0f);
            frames.emplace_back(v.begin(), v.end());
        }
        std::vector<std::vector<double>> want;
        for (const auto& f : frames) want.push_back(direct_power(f));
        // Every kernel set is checked against the same direct spectra, in both float and double.
        for (const BatchKernels* k : kernels_here()) {
            SCOPED_TRACE(std::string(k->name) + " n=" + std::to_string(n));
            const auto p32 = batch_power<float>(*k, n, frames);
            const auto p64 = batch_power<double>(*k, n, frames);
            // scale is the largest expected power in any bin of any of the three frames. The float
            // bound, 2e-5·scale + 1e-6, is measured against that peak rather than the bin, because
            // rounding from the large bins spreads into the small ones.
            double scale = 0;
            for (const auto& w : want)
                for (double v : w) scale = std::max(scale, v);
            for (int b = 0; b <= n / 2; ++b) {
                // want[l % 3] mirrors the cyclic lane filling in batch_power, because frames holds
                // exactly three entries.
                for (int l = 0; l < k->lanes32; ++l)
                    ASSERT_NEAR(p32[b * k->lanes32 + l], want[l % 3][b], 2e-5 * scale + 1e-6) << "bin " << b;
                // The double bound is relative per bin, 1e-6·max(1, want), plus an absolute floor
                // of 1e-9·scale for bins near zero.
                for (int l = 0; l < k->lanes64; ++l)
                    ASSERT_NEAR(p64[b * k->lanes64 + l], want[l % 3][b], 1e-6 * std::max(1.0, want[l % 3][b]) + 1e-9 * scale)
                        << "bin " << b;
            }
        }
    }
}

// Each lane does the same arithmetic on every instruction set, so the spectra agree bit for bit.
TEST(BatchFft, EveryInstructionSetGivesThePortableBits) {
    // The generic set is also in ks, so its comparison with itself holds trivially. The other sets
    // must match it exactly.
    const auto ks = kernels_here();
    const BatchKernels& generic = *ks.front();
    // The lengths cover a mixed radix (400, 320), a power of two (512) and a prime (97).
    for (int n : {400, 512, 97, 320}) {
        std::vector<std::vector<double>> frames;
        // There is only one frame, so every lane holds the same samples, and only lane 0 of each
        // bin is compared.
        const auto v = testkit::random_uniform(static_cast<size_t>(n), 5, -1.0f, 1.0f);
        frames.emplace_back(v.begin(), v.end());
        const auto ref32 = batch_power<float>(generic, n, frames);
        const auto ref64 = batch_power<double>(generic, n, frames);
        for (const BatchKernels* k : ks) {
            SCOPED_TRACE(std::string(k->name) + " n=" + std::to_string(n));
            const auto p32 = batch_power<float>(*k, n, frames);
            const auto p64 = batch_power<double>(*k, n, frames);
            for (int b = 0; b <= n / 2; ++b) {
                // ASSERT_EQ on floating values demands identical results, not nearness.
                ASSERT_EQ(p32[b * k->lanes32], ref32[b * generic.lanes32]) << "bin " << b;
                ASSERT_EQ(p64[b * k->lanes64], ref64[b * generic.lanes64]) << "bin " << b;
            }
        }
    }
}

// Framing: lanes past the frame count are silent, samples past the window width are zero, and
// the Kaldi preparation (scale, mean, pre-emphasis, window) matches its plain form lane by lane.
TEST(BatchFft, FramesAndKaldiPreparation) {
    const auto x = testkit::random_uniform(4000, 21, -1.0f, 1.0f);
    const auto w = testkit::random_uniform(400, 22, 0.0f, 1.0f);
    const size_t hop = 160;
    for (const BatchKernels* k : kernels_here()) {
        SCOPED_TRACE(k->name);
        // count stops one lane short, so the last lane must come out all zero. A width of 300
        // inside n = 320 leaves samples 300..319 zero-filled.
        const int count = k->lanes32 - 1, width = 300, n = 320;
        AlignedBuffer<float> in(static_cast<size_t>(n) * k->lanes32);
        // Frame l starts at sample l·hop of x and is multiplied by w before it is stored
        // interleaved.
        k->frames32(x.data(), hop, w.data(), width, n, count, in.data());
        for (int l = 0; l < k->lanes32; ++l)
            for (int j = 0; j < n; ++j) {
                // This is the plain form of the framing: windowed input inside both the count and
                // the width, and zero elsewhere.
                const float want = l < count && j < width ? x[l * hop + j] * w[j] : 0.0f;
                ASSERT_EQ(in.data()[j * k->lanes32 + l], want) << l << " " << j;
            }

        // Again the last double lane lies past the frame count and has to stay zero.
        const int kc = k->lanes64 - 1, len = 400;
        AlignedBuffer<float> scratch(static_cast<size_t>(len) * k->lanes64);
        AlignedBuffer<double> kin(static_cast<size_t>(len) * k->lanes64);
        // The call scales by 32768, applies pre-emphasis 0.97 and windows with w. It works in the
        // float scratch buffer and widens into the double output.
        k->kaldi_frames64(x.data(), hop, len, kc, 32768.0f, 0.97f, w.data(), scratch.data(), kin.data());
        for (int l = 0; l < k->lanes64; ++l) {
            std::vector<float> f(len, 0.0f);
            if (l < kc) {
                double sum = 0;
                // The plain form sums in double over the scaled float samples and then rounds the
                // mean to float.
                for (int j = 0; j < len; ++j) sum += f[j] = x[l * hop + j] * 32768.0f;
                const float mean = static_cast<float>(sum / len);
                for (float& v : f) v -= mean;
                // The loop runs from the end backwards, so each step subtracts the previous sample
                // before that sample has itself been changed.
                for (int j = len - 1; j > 0; --j) f[j] -= 0.97f * f[j - 1];
                // The first sample has no predecessor, so it is treated as its own: f[0] −
                // 0.97·f[0].
                f[0] *= 1.0f - 0.97f;
                for (int j = 0; j < len; ++j) f[j] *= w[j];
            }
            // Exact equality holds only if the kernel performs the same float operations in the
            // same order as these loops.
            for (int j = 0; j < len; ++j) ASSERT_EQ(kin.data()[j * k->lanes64 + l], static_cast<double>(f[j])) << l << " " << j;
        }
    }
}

// Band sums over the non-zero spans and the clamped logarithms, against plain loops.
TEST(BatchFft, BandSumsAndLogarithms) {
    // filters is rows × bins, row-major. begin and end give each row's half-open span of non-zero
    // bins, and row 2 has the empty span [0, 0).
    const int bins = 9, rows = 3;
    const std::vector<float> filters = {0, 1, 2, 0, 0, 0, 0, 0, 0, //
                                        0, 0, 0, 0, 0.5f, 0.25f, 3, 0, 0, //
                                        0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<int> begin = {0, 4, 0}, end = {3, 7, 0};
    for (const BatchKernels* k : kernels_here()) {
        SCOPED_TRACE(k->name);
        const int L = k->lanes32;
        AlignedBuffer<float> power(static_cast<size_t>(bins) * L), s32(rows * L), logs(rows * L);
        AlignedBuffer<double> wide(static_cast<size_t>(bins) * L), s64(rows * L);
        // The power is (b + 1)·(l + 1)·1e-3. Row 0 therefore sums 0·1 + 1·2 + 2·3 = 8 units, and
        // row 1 sums 0.5·5 + 0.25·6 + 3·7 units over bins 4..6.
        for (int b = 0; b < bins; ++b)
            for (int l = 0; l < L; ++l) power.data()[b * L + l] = static_cast<float>(b + 1) * (l + 1) * 1e-3f;
        // The double version is also given a bins × L double buffer, wide, alongside its row sums.
        k->band_sums64(power.data(), filters.data(), bins, begin.data(), end.data(), rows, wide.data(), s64.data());
        // Only row 1 of the float sums is checked, with a looser float tolerance.
        k->band_sums32_l32(power.data(), filters.data(), bins, begin.data(), end.data(), rows, s32.data());
        for (int l = 0; l < L; ++l) {
            const double unit = (l + 1) * 1e-3;
            EXPECT_NEAR(s64.data()[0 * L + l], 8 * unit, 1e-7);
            EXPECT_NEAR(s64.data()[1 * L + l], (0.5 * 5 + 0.25 * 6 + 3 * 7) * unit, 1e-7);
            EXPECT_EQ(s64.data()[2 * L + l], 0.0);
            EXPECT_NEAR(s32.data()[1 * L + l], (0.5 * 5 + 0.25 * 6 + 3 * 7) * unit, 1e-6);
        }
        // log10 with a floor; the zero row lands on it.
        k->logs64(s64.data(), logs.data(), rows * L, 1e-10, 0.0, 1.0 / std::log(10.0));
        for (int l = 0; l < L; ++l) {
            EXPECT_NEAR(logs.data()[l], std::log10(8 * (l + 1) * 1e-3), 1e-6);
            EXPECT_FLOAT_EQ(logs.data()[2 * L + l], -10.0f);
        }
        // Natural log clamped to [1e-9, 1e9] after an offset.
        for (int l = 0; l < L; ++l) s32.data()[l] = l % 2 ? 1e12f : 0.0f;
        k->logs32(s32.data(), logs.data(), L, 1e-9f, 1e9f, 0.0f);
        for (int l = 0; l < L; ++l) EXPECT_NEAR(logs.data()[l], l % 2 ? 20.7232666f : -20.7232666f, 1e-5f);
    }
}

} // namespace
} // namespace transcribe::mel
