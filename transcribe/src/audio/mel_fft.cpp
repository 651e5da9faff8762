/*
 * Computes power spectra |X_k|^2 of real frames for bins 0 .. n/2, plus a complex transform for
 * sizes that are not powers of two. RealFftF64 handles power-of-two sizes in double. It packs n
 * real samples into an n/2-point complex transform with precomputed twiddles and bit-reversed
 * order, then separates the two interleaved results. RealFftF32 wraps kiss_fftr for any even size.
 * mixed_radix_fft_f32 recurses on even halves down to an odd length, which it transforms directly,
 * reading cosines and sines from tables of length big_n.
 */
#include "audio/mel_fft.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <kiss_fftr.h>

namespace transcribe::mel {

// 0 and negative values give false; 1 counts as a power of two.
bool is_power_of_two(int n) { return n >= 1 && (n & (n - 1)) == 0; }

// Twiddles are e^(-2πik/n) for k < n/2, and both tables keep at least one entry. The bit-reversal
// order is a permutation only when n/2 is a power of two: n 16 gives 3 bits, sending 1 to 4 and 3
// to 6.
RealFftF64::RealFftF64(int n) : n_(n) {
    const int h = n / 2;
    twiddle_.resize(static_cast<size_t>(std::max(h, 1)));
    for (int k = 0; k < h; ++k) {
        const double a = -2.0 * M_PI * k / n;
        twiddle_[static_cast<size_t>(k)] = {std::cos(a), std::sin(a)};
    }
    bitrev_.resize(static_cast<size_t>(std::max(h, 1)));
    int bits = 0;
    while ((1 << bits) < h) ++bits;
    for (int i = 0; i < h; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        bitrev_[static_cast<size_t>(i)] = r;
    }
}

void RealFftF64::power(const double* x, float* out, std::vector<std::complex<double>>& work) const {
    const int n = n_;
    if (n < 4) { // too small for the packed transform
        for (int k = 0; k <= n / 2; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < n; ++j) {
                re += x[j] * std::cos(2.0 * M_PI * j * k / n);
                im -= x[j] * std::sin(2.0 * M_PI * j * k / n);
            }
            out[k] = static_cast<float>(re * re + im * im);
        }
        return;
    }
    const int h = n / 2;
    work.resize(static_cast<size_t>(h));
    // Plain arithmetic on (re, im) pairs: std::complex multiplication guards against
    // infinities at a cost that dominates an FFT.
    double* z = reinterpret_cast<double*>(work.data());
    const double* tw = reinterpret_cast<const double*>(twiddle_.data());
    // Even samples as real parts, odd ones as imaginary parts of an h-point transform.
    for (int i = 0; i < h; ++i) {
        const int r = bitrev_[static_cast<size_t>(i)];
        z[2 * r] = x[2 * i];
        z[2 * r + 1] = x[2 * i + 1];
    }
    // A stage of size span reads twiddle k · n / span of the n-point table, which equals
    // e^(-2πik/span).
    for (int span = 2; span <= h; span <<= 1) {
        const int half = span / 2;
        const int step = n / span;
        for (int base = 0; base < h; base += span) {
            for (int k = 0; k < half; ++k) {
                const double wr = tw[2 * k * step], wi = tw[2 * k * step + 1];
                double* a = z + 2 * (base + k);
                double* b = z + 2 * (base + k + half);
                const double tr = wr * b[0] - wi * b[1];
                const double ti = wr * b[1] + wi * b[0];
                b[0] = a[0] - tr;
                b[1] = a[1] - ti;
                a[0] += tr;
                a[1] += ti;
            }
        }
    }
    // Untangle the two real transforms and combine them into the n-point one.
    for (int k = 0; k <= h; ++k) {
        const int i = k % h, j = (h - k) % h;
        const double zr = z[2 * i], zi = z[2 * i + 1];
        const double cr = z[2 * j], ci = -z[2 * j + 1];
        const double er = 0.5 * (zr + cr), ei = 0.5 * (zi + ci);
        // odd = -i/2 (z - c)
        const double orr = 0.5 * (zi - ci), oi = -0.5 * (zr - cr);
        const double wr = k < h ? tw[2 * k] : -1.0, wi = k < h ? tw[2 * k + 1] : 0.0;
        const double re = er + wr * orr - wi * oi;
        const double im = ei + wr * oi + wi * orr;
        out[k] = static_cast<float>(re * re + im * im);
    }
}

// spectrum_ holds n/2 + 1 complex bins as float pairs. Odd or too-small sizes throw instead of
// leaving a null plan.
RealFftF32::RealFftF32(int n) : n_(n), spectrum_(2 * static_cast<size_t>(n / 2 + 1)) {
    plan_ = n >= 2 && n % 2 == 0 ? kiss_fftr_alloc(n, 0, nullptr, nullptr) : nullptr;
    if (plan_ == nullptr) throw std::invalid_argument("no real FFT of this size");
}

RealFftF32::~RealFftF32() { kiss_fftr_free(plan_); }

// Writes into spectrum_, which is why it is not const.
void RealFftF32::power(const float* x, float* out) {
    static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));
    kiss_fftr(static_cast<kiss_fftr_cfg>(plan_), x, reinterpret_cast<kiss_fft_cpx*>(spectrum_.data()));
    const float* z = spectrum_.data();
    for (int k = 0; k <= n_ / 2; ++k) out[k] = z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1];
}

namespace {

// Produces n complex values as interleaved pairs. The tables are indexed at k · big_n / n, so
// big_n must be a multiple of every sub-length.
void fft_rec(const float* x, int n, const float* ct, const float* st, int big_n, float* out, float* scratch,
             float* area) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    const int64_t step = big_n / n;
    if (n % 2 == 1) {
        // Every leaf of the recursion is a real sequence, so X_{n-k} = conj(X_k).
        for (int k = 0; k <= n / 2; ++k) {
            float re = 0.0f, im = 0.0f;
            // With big_n 400 and n 25, step is 16, so term j of bin k reads entry j · k · 16 mod
            // 400.
            const int64_t stride = (k * step) % big_n;
            int64_t idx = 0; // (j·k·N/n) mod N, advanced without a division per term
            for (int j = 0; j < n; ++j) {
                re += x[j] * ct[idx];
                im -= x[j] * st[idx];
                idx += stride;
                if (idx >= big_n) idx -= big_n;
            }
            out[2 * k] = re;
            out[2 * k + 1] = im;
            if (k > 0) {
                out[2 * (n - k)] = re;
                out[2 * (n - k) + 1] = -im;
            }
        }
        return;
    }
    const int h = n / 2;
    // This level uses n floats of scratch for the even and odd halves and 4h floats of area for
    // the two sub-results. Deeper levels use the memory past them, and the two recursive calls
    // reuse it one after the other.
    float* ev = scratch;
    float* od = scratch + h;
    for (int i = 0; i < h; ++i) {
        ev[i] = x[2 * i];
        od[i] = x[2 * i + 1];
    }
    float* e_out = area;
    float* o_out = area + 2 * h;
    fft_rec(ev, h, ct, st, big_n, e_out, scratch + n, o_out + 2 * h);
    fft_rec(od, h, ct, st, big_n, o_out, scratch + n, o_out + 2 * h);
    // Radix-2 combination: X_k = E_k + w O_k and X_(k+h) = E_k - w O_k, with w = cos - i · sin of
    // table entry k · step.
    for (int k = 0; k < h; ++k) {
        const int64_t idx = k * step;
        const float wr = ct[idx], wi = -st[idx];
        const float orr = o_out[2 * k], oi = o_out[2 * k + 1];
        const float tr = wr * orr - wi * oi;
        const float ti = wr * oi + wi * orr;
        out[2 * k] = e_out[2 * k] + tr;
        out[2 * k + 1] = e_out[2 * k + 1] + ti;
        out[2 * (k + h)] = e_out[2 * k] - tr;
        out[2 * (k + h) + 1] = e_out[2 * k + 1] - ti;
    }
}

} // namespace

// With n 400 the recursion halves four times, down to 25-point direct transforms.
void mixed_radix_fft_f32(const float* x, int n, const float* cos_table, const float* sin_table, int big_n,
                         float* out, float* scratch, float* area) {
    fft_rec(x, n, cos_table, sin_table, big_n, out, scratch, area);
}

} // namespace transcribe::mel
