#pragma once
// Power spectra of many frames at once: each SIMD lane holds one frame, so the butterflies of a
// mixed-radix FFT run on whole vectors with no shuffles, for any frame length. The band sums and
// logarithms that follow a power spectrum in every front end run the same way. Every lane does
// the same arithmetic, so a frame's result does not depend on its lane or its block.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace transcribe::mel {

inline bool is_power_of_two(int n) { return n >= 1 && (n & (n - 1)) == 0; }

// Tables of one transform length and precision, as the kernels read them.
template <class S> struct FftTables {
    int n = 0;           // real input length
    int h = 0;           // complex transform length: n / 2 for even n (two real samples per value), else n
    bool packed = false; // even n: samples 2i and 2i+1 form complex value i
    int n_stages = 0;
    const int* radix = nullptr;      // per stage
    const int* twiddle_at = nullptr; // per stage: offset of its e^{-2πi·p·j/len} table (p < len/radix, j < radix)
    const int* root_at = nullptr;    // per stage: offset of cos, sin(2πq/radix), q < radix
    const S* tw_re = nullptr;
    const S* tw_im = nullptr;
    const S* untangle_re = nullptr; // e^{-2πik/n}, k = 0 .. h (packed only)
    const S* untangle_im = nullptr;
};

// One instruction set's kernels. Lane counts are frames per block: `lanes32` for single-precision
// transforms, `lanes64` for double precision.
struct BatchKernels {
    const char* name;
    int lanes32, lanes64;
    // in: n x lanes samples (sample j of lane l at in[j·lanes + l]); power: (n/2+1) x lanes;
    // work: batch_work_values(n) x lanes values.
    void (*power32)(const FftTables<float>& t, const float* in, float* power, float* work);
    void (*power64)(const FftTables<double>& t, const double* in, float* power, double* work);
    // out[m·L + l] = Σ_{k in [begin_m, end_m)} filters[m·bins + k] · power[k·L + l], for L = lanes32
    // (sums in double, power converted once into `wide`, bins x L doubles) or L = lanes32 / lanes64
    // (single-precision sums), bins ascending.
    void (*band_sums64)(const float* power, const float* filters, int bins, const int* begin, const int* end,
                        int rows, double* wide, double* out);
    void (*band_sums32_l32)(const float* power, const float* filters, int bins, const int* begin, const int* end,
                            int rows, float* out);
    void (*band_sums32_l64)(const float* power, const float* filters, int bins, const int* begin, const int* end,
                            int rows, float* out);
    // out[i] = scale · ln(max(x[i], floor) + add) in double precision; count a multiple of lanes32.
    void (*logs64)(const double* x, float* out, size_t count, double floor, double add, double scale);
    // out[i] = ln(min(max(x[i], floor), ceil) + add) in single precision; count a multiple of lanes32.
    void (*logs32)(const float* x, float* out, size_t count, float floor, float ceil, float add);
    // Kaldi-style frames for the double-precision transform: `count` (at most lanes64) frames of
    // `length` samples, frame l starting at x + l·shift, each scaled, less its mean (summed in
    // double), pre-emphasised from the last sample down (the first times 1 - preemph) and
    // windowed, in single precision; written as doubles to in[j·lanes64 + l], j < length, with
    // zeros in lanes past `count`. scratch: length x lanes64 floats.
    void (*kaldi_frames64)(const float* x, size_t shift, int length, int count, float scale, float preemph,
                           const float* window, float* scratch, double* in);
    // `count` frames of x (frame l starting at x + l·hop), one per lane: sample j of lane l at
    // in[j·lanes + l], j < n. The first min(width, n) samples are multiplied by `window`, the rest
    // are zero, and so are lanes past `count`. lanes32 float frames or lanes64 double frames.
    void (*frames32)(const float* x, size_t hop, const float* window, int width, int n, int count, float* in);
    void (*frames64)(const double* x, size_t hop, const double* window, int width, int n, int count, double* in);
};

// Scratch of the transform of length n, in multiples of the lane count.
size_t batch_work_values(int n);

// The best kernels this CPU runs, or, by name ("generic", "avx2", "avx512"), one that it runs
// (null when it cannot).
const BatchKernels& batch_kernels();
const BatchKernels* batch_kernels_named(const char* name);

// 64-byte aligned storage for vector loads.
template <class T> struct AlignedBuffer {
    explicit AlignedBuffer(size_t n = 0) { resize(n); }
    void resize(size_t n);
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    size_t size() const { return n_; }

private:
    struct Free {
        void operator()(T* p) const;
    };
    std::unique_ptr<T, Free> p_;
    size_t n_ = 0;
};

// A transform length's tables in one precision (S = float or double).
template <class S> class BatchFft {
public:
    explicit BatchFft(int n);
    const FftTables<S>& tables() const { return view_; }
    int n() const { return view_.n; }
    int bins() const { return view_.n / 2 + 1; }

private:
    std::vector<int> radix_, twiddle_at_, root_at_;
    std::vector<S> tw_re_, tw_im_, untangle_re_, untangle_im_;
    FftTables<S> view_;
};

// Splits the blocks of `lanes` frames that cover n_frames into W contiguous runs and calls
// task(worker, first block, end block) for each: the caller is worker 0, the others are threads
// started for the call. W is `threads` (at least 1), lowered so that every worker has at least
// k_min_frames_per_worker frames; runs of blocks keep workers from writing next to each other.
constexpr size_t k_min_frames_per_worker = 256;
void run_block_workers(size_t n_frames, int lanes, int threads, const std::function<void(int, size_t, size_t)>& task);

extern template class BatchFft<float>;
extern template class BatchFft<double>;
extern template struct AlignedBuffer<float>;
extern template struct AlignedBuffer<double>;

} // namespace transcribe::mel
