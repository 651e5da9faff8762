#pragma once
// The matrix products of the heads that decode on the host (recurrent decoders, CTC heads), on the
// library's own kernels and the session's threads: no BLAS, so a program that links the library
// keeps whatever BLAS it chose for its own numerics, and nothing starts a thread.
//
// Every output is one chain of single-precision fused multiply-adds over k = 0, 1, …, k-1 (from
// zero, or from the value already there), whatever the instruction set, the rows a call covers or
// the share of outputs a thread takes: a product gives the same bits on any thread count, and a
// row of a matrix product the same bits as the vector product of that row.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace transcribe::blocks {

// Outputs are shared out between threads in strips of 16 (one vector of the widest kernels, one
// cache line of a step of k), and packed in panels of four strips.
constexpr int64_t k_strip = 16;
constexpr int64_t k_panel = 64;

// Weights of a product: `outputs` rows of `inputs` values, kept as panels of 64 outputs, each a
// step of k per 64 floats (the rows' values transposed), zero past the last output. A vector
// product streams each panel from start to end; a matrix product keeps a block of one in the
// first-level cache while rows of inputs pass over it.
class HostMatrix {
public:
    HostMatrix() = default;
    HostMatrix(const HostMatrix& other);
    HostMatrix& operator=(const HostMatrix& other);
    HostMatrix(HostMatrix&&) noexcept = default;
    HostMatrix& operator=(HostMatrix&&) noexcept = default;

    // `n` rows of `k` values, row r at rows + r·ld. With `order`, output o is row order[o], or
    // zeros where order[o] < 0 (order.size() outputs).
    static HostMatrix pack(const float* rows, size_t ld, int64_t n, int64_t k, const std::vector<int64_t>* order = nullptr);

    int64_t outputs() const { return n_; }
    int64_t inputs() const { return k_; }
    int64_t strips() const { return (n_ + k_strip - 1) / k_strip; }
    bool empty() const { return n_ == 0; }
    // What one product reads.
    size_t bytes() const { return size_t(strips() * k_strip * k_) * sizeof(float); }
    const float* data() const { return data_.get(); }

private:
    struct Free {
        void operator()(float* p) const;
    };
    std::unique_ptr<float[], Free> data_;
    int64_t n_ = 0, k_ = 0;
};

// y[o] = (accumulate ? y[o] : 0) + Σ_k x[k] · w[o][k] for the outputs of strips [s0, s1).
void host_gemv(const HostMatrix& w, const float* x, float* y, int64_t s0, int64_t s1, bool accumulate);

// y[r][o] = Σ_k x[r][k] · w[o][k] for rows r < m (x's row stride ldx, y's ldy) and the outputs of
// strips [s0, s1); each row gets the bits host_gemv gives it.
void host_gemm(const HostMatrix& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy, int64_t s0,
               int64_t s1);

// The whole matrix product y = x · wᵀ of m rows, shared out over the calling thread's session pool
// (runtime/threads.h) when it is large enough to gain from it; returns the threads it ran on.
int host_product(const HostMatrix& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy);

// Which kernels compute the products: the widest this processor has, unless a test asks for
// another (seam::force_host_kernels).
enum class HostKernels { Avx512, Avx2, Generic };
HostKernels host_kernels_in_use();

// A finished product of a head, for tests: its name, rows × cols values (row stride ld) and the
// number of threads that computed it. Decoders call it once a product is whole; it costs one atomic
// read while nobody observes.
void note_host_product(const char* what, const float* y, int64_t rows, int64_t cols, size_t ld, int threads);

namespace seam {
// Kernels of another instruction set (one this processor has) until set back to the widest;
// process-wide, for tests that compare them.
void force_host_kernels(HostKernels kernels);
HostKernels widest_host_kernels();
// Called from note_host_product; null stops it. Set and cleared while nothing computes.
using HostProductObserver = void (*)(const char* what, const float* y, int64_t rows, int64_t cols, size_t ld,
                                     int threads, void* user);
void observe_host_products(HostProductObserver observer, void* user);
} // namespace seam

} // namespace transcribe::blocks
