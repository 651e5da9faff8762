#pragma once
// The BLAS of the host-side products (gigaam's heads, parakeet's CTC head) is OpenBLAS's serial
// build, which starts no thread: a product runs on the thread that asks for it, its session's
// caller. Its calls are not safe from several threads at once (two calls at a time may be handed
// the same scratch buffer and return wrong products), so each call holds one lock of the
// process's: sessions computing beside each other take turns, one product at a time. The library
// calls the BLAS only through these two, with cblas_sgemm's and cblas_sgemv's arguments.
#include <cblas.h>

#include <mutex>

namespace transcribe {

inline std::mutex& host_blas_mutex() {
    // Never destroyed: a session freed from a static destructor may still compute.
    static std::mutex& m = *new std::mutex;
    return m;
}

inline void host_sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                       float alpha, const float* a, blasint lda, const float* b, blasint ldb, float beta, float* c,
                       blasint ldc) {
    const std::lock_guard<std::mutex> lock(host_blas_mutex());
    cblas_sgemm(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

inline void host_sgemv(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, blasint m, blasint n, float alpha, const float* a,
                       blasint lda, const float* x, blasint incx, float beta, float* y, blasint incy) {
    const std::lock_guard<std::mutex> lock(host_blas_mutex());
    cblas_sgemv(order, trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

} // namespace transcribe
