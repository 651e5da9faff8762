#pragma once
// FFTs of the log-mel front end: a double-precision real FFT for power-of-two sizes and a
// single-precision mixed-radix FFT over shared twiddle tables for any even size.
#include <complex>
#include <cstddef>
#include <vector>

namespace transcribe::mel {

bool is_power_of_two(int n);

// Real FFT of power-of-two length n; set-up once per call site, reused for many frames.
class RealFftF64 {
public:
    explicit RealFftF64(int n);
    // Power |X_k|^2 for k = 0 .. n/2 of the unscaled forward DFT of `x` (n values).
    // `work` is scratch owned by the caller (one per thread).
    void power(const double* x, float* out, std::vector<std::complex<double>>& work) const;

private:
    int n_;
    std::vector<std::complex<double>> twiddle_;  // e^{-2πik/n}, k < n/2
    std::vector<int> bitrev_;                    // of the n/2-point complex transform
};

// Real FFT of any even length n in single precision (kissfft's mixed-radix plan, twiddles
// computed once). Not shared between threads: the plan holds its own scratch.
class RealFftF32 {
public:
    explicit RealFftF32(int n);
    ~RealFftF32();
    RealFftF32(const RealFftF32&) = delete;
    RealFftF32& operator=(const RealFftF32&) = delete;
    // Power |X_k|^2 for k = 0 .. n/2 of the unscaled forward DFT of `x` (n values).
    void power(const float* x, float* out);

private:
    int n_;
    void* plan_ = nullptr;
    std::vector<float> spectrum_; // (re, im) pairs, n/2 + 1 of them
};

// DFT of real x (length n) with tables cos/sin(2πi/N) of the full size N, n dividing N.
// `out` receives n complex values interleaved (re, im); `scratch` holds 2n floats and
// `area` 8n floats.
void mixed_radix_fft_f32(const float* x, int n, const float* cos_table, const float* sin_table, int big_n,
                         float* out, float* scratch, float* area);

} // namespace transcribe::mel
