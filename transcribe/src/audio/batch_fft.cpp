/*
 * Selects and builds the batched-FFT machinery declared in batch_fft.h. The portable kernel table
 * comes from including batch_fft_kernels.inc with 32-byte vectors and per-lane scalar logarithms.
 * The AVX2 and AVX-512 tables are chosen at run time only when the CPU reports that instruction
 * set. BatchFft builds, once per length and precision, the mixed-radix stage plan and twiddle
 * tables the kernels read through FftTables. AlignedBuffer gives their inputs and scratch 64-byte
 * alignment, and run_block_workers spreads frame blocks over threads.
 */
#include "audio/batch_fft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/threads.h"

// The portable kernels: two-lane double and four-lane float vectors on any target.
namespace transcribe::mel {
namespace {
// Applies std::log to each lane in turn; the lane count is the vector size over the element size,
// 4 doubles or 8 floats in 32 bytes.
template <class V> V lane_logs(V v) {
    for (size_t i = 0; i < sizeof(V) / sizeof(v[0]); ++i) v[i] = std::log(v[i]);
    return v;
}
} // namespace
} // namespace transcribe::mel
// These macros configure the shared kernel source for this table: vector width in bytes, reported
// name, table function and the log used for each precision.
#define K_BYTES 32
#define K_NAME "generic"
#define K_TABLE batch_kernels_generic
#define K_LOG64(v) lane_logs(v)
#define K_LOG32(v) lane_logs(v)
#include "audio/batch_fft_kernels.inc"

namespace transcribe::mel {

#if defined(TRANSCRIBE_BATCH_X86)
const BatchKernels* batch_kernels_avx2();
const BatchKernels* batch_kernels_avx512();
#endif

namespace {

// AVX names are checked against CPU features only in x86 builds, "generic" always runs, and any
// other name is refused.
bool runs(const char* name) {
#if defined(TRANSCRIBE_BATCH_X86)
    if (std::strcmp(name, "avx512") == 0) return __builtin_cpu_supports("avx512f");
    if (std::strcmp(name, "avx2") == 0) return __builtin_cpu_supports("avx2");
#endif
    return std::strcmp(name, "generic") == 0;
}

// Splits h into stage radices: as many 4s as divide it, then at most one 2, then odd factors in
// ascending order. h = 200 gives 4, 2, 5, 5, and h = 1 gives no stages.
std::vector<int> radices(int h) {
    std::vector<int> r;
    while (h % 4 == 0) {
        r.push_back(4);
        h /= 4;
    }
    if (h % 2 == 0) {
        r.push_back(2);
        h /= 2;
    }
    for (int p = 3; h > 1; p += 2) {
        // Once p squared exceeds h, h is prime, so p jumps to h and one division ends the loop
        // instead of stepping through every odd number.
        if (p * p > h) p = h; // what is left is prime
        while (h % p == 0) {
            r.push_back(p);
            h /= p;
        }
    }
    return r;
}

} // namespace

// Null for a name this CPU cannot run.
const BatchKernels* batch_kernels_named(const char* name) {
    if (!runs(name)) return nullptr;
#if defined(TRANSCRIBE_BATCH_X86)
    if (std::strcmp(name, "avx512") == 0) return batch_kernels_avx512();
    if (std::strcmp(name, "avx2") == 0) return batch_kernels_avx2();
#endif
    return batch_kernels_generic();
}

// Chosen on the first call and kept for the process: AVX-512 first, then AVX2, else generic.
const BatchKernels& batch_kernels() {
    static const BatchKernels* best = [] {
        for (const char* name : {"avx512", "avx2"})
            if (const BatchKernels* k = batch_kernels_named(name)) return k;
        return batch_kernels_generic();
    }();
    return *best;
}

// For n = 400, h is 200 and the scratch is 1202 values per lane; odd n uses n itself as the
// transform length.
size_t batch_work_values(int n) {
    const size_t h = n % 2 == 0 ? static_cast<size_t>(n / 2) : static_cast<size_t>(n);
    return 6 * h + 2;
}

template <class T> void AlignedBuffer<T>::Free::operator()(T* p) const { std::free(p); }

// A same-size resize keeps the contents. Any other size allocates a new zeroed block and drops the
// old one with its contents. Bytes round up to a multiple of 64, as aligned_alloc requires, plus
// one extra 64-byte line: 10 floats take 128 bytes, and n = 0 still takes 64.
template <class T> void AlignedBuffer<T>::resize(size_t n) {
    if (n == n_) return;
    const size_t bytes = ((n * sizeof(T) + 63) / 64 + 1) * 64;
    T* p = static_cast<T*>(std::aligned_alloc(64, bytes));
    if (!p) throw std::bad_alloc();
    std::memset(static_cast<void*>(p), 0, bytes);
    p_.reset(p);
    n_ = n;
}

template <class S> BatchFft<S>::BatchFft(int n) {
    FftTables<S>& t = view_;
    t.n = n;
    t.packed = n >= 2 && n % 2 == 0;
    t.h = t.packed ? n / 2 : n;
    radix_ = radices(t.h);
    // A stage of radix r on length len stores r × (len / r) twiddles at twiddle_at, then the r
    // roots e^{+2πiq/r} at root_at, in one shared array. The next stage works on len / r.
    int len = t.h;
    for (int r : radix_) {
        const int m = len / r;
        twiddle_at_.push_back(static_cast<int>(tw_re_.size()));
        for (int p = 0; p < m; ++p)
            for (int j = 0; j < r; ++j) {
                const double a = -2.0 * M_PI * static_cast<double>(p) * j / len;
                tw_re_.push_back(static_cast<S>(std::cos(a)));
                tw_im_.push_back(static_cast<S>(std::sin(a)));
            }
        root_at_.push_back(static_cast<int>(tw_re_.size()));
        for (int q = 0; q < r; ++q) {
            const double a = 2.0 * M_PI * q / r;
            tw_re_.push_back(static_cast<S>(std::cos(a)));
            tw_im_.push_back(static_cast<S>(std::sin(a)));
        }
        len = m;
    }
    if (t.packed)
        for (int k = 0; k <= t.h; ++k) {
            const double a = -2.0 * M_PI * k / n;
            untangle_re_.push_back(k < t.h ? static_cast<S>(std::cos(a)) : S(-1));
            untangle_im_.push_back(k < t.h ? static_cast<S>(std::sin(a)) : S(0));
        }
    // view_ points into this object's vectors, so the tables are valid only while this BatchFft
    // lives.
    t.n_stages = static_cast<int>(radix_.size());
    t.radix = radix_.data();
    t.twiddle_at = twiddle_at_.data();
    t.root_at = root_at_.data();
    t.tw_re = tw_re_.data();
    t.tw_im = tw_im_.data();
    t.untangle_re = untangle_re_.data();
    t.untangle_im = untangle_im_.data();
}

// For 1000 frames, 4 lanes and 8 threads there are 250 blocks and at most 1000 / 256 = 3 workers,
// given blocks 0–83, 83–166 and 166–250. With one worker the task runs on the calling thread.
void run_block_workers(size_t n_frames, int lanes, int threads, const std::function<void(int, size_t, size_t)>& task) {
    const size_t blocks = (n_frames + static_cast<size_t>(lanes) - 1) / static_cast<size_t>(lanes);
    const size_t most = std::max<size_t>(1, n_frames / k_min_frames_per_worker);
    const int W = static_cast<int>(std::min<size_t>(std::max(threads, 1), most));
    auto run = [&](int k) { task(k, blocks * k / W, blocks * (k + 1) / W); };
    if (W == 1)
        run(0);
    else
        run_on_threads(W, run);
}

// Explicit instantiations matching the header's extern template declarations.
template class BatchFft<float>;
template class BatchFft<double>;
template struct AlignedBuffer<float>;
template struct AlignedBuffer<double>;

} // namespace transcribe::mel
