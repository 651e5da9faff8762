/*
 * Chooses the kernel table at run time (the widest instruction set found, unless a test forces
 * another), packs row-major weights into 64-output panels, and runs vector and matrix products
 * over strip ranges through that table. host_product splits a large product into row-block by
 * strip-group shares on the session pool and runs small ones on the calling thread. A process-wide
 * observer, set through seam, receives finished products from note_host_product.
 */
#include "blocks/host_matrix.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "blocks/cpu_avx512.h"
#include "blocks/host_kernels.h"
#include "runtime/threads.h"

namespace transcribe::blocks {

namespace {

// Rows of one share of a shared matrix product, and panels: a share's weights (four panels of a
// 1,024-deep matrix are a megabyte) stay in its thread's second-level cache while its rows pass.
constexpr int64_t k_share_rows = 48;
// Four panels are sixteen strips, the strip width of one share.
constexpr int64_t k_share_panels = 4;
// Below this many multiply-adds (some tens of microseconds on one core) waking the pool's workers
// costs more than they save.
constexpr double k_min_shared_fmas = 4e6;

HostKernels pick_widest() {
#if defined(TRANSCRIBE_HOST_KERNELS_X86)
    if (cpu_has_avx512()) return HostKernels::Avx512;
    // __builtin_cpu_supports needs this initialisation first.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return HostKernels::Avx2;
#endif
    return HostKernels::Generic;
}

HostKernels widest() {
    // A function-local static, so detection runs once, even with several threads calling.
    static const HostKernels k = pick_widest();
    return k;
}

// The kernels a test asked for, or -1 for the widest (constant-initialised: a product made while
// other files' statics are built finds it set).
std::atomic<int> g_forced{-1};

HostKernels in_use() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced < 0 ? widest() : HostKernels(forced);
}

} // namespace

const host_kernels::Table& host_kernels::table_in_use() {
    switch (in_use()) {
#if defined(TRANSCRIBE_HOST_KERNELS_X86)
    case HostKernels::Avx512:
        return host_kernels::k_avx512;
    case HostKernels::Avx2:
        return host_kernels::k_avx2;
#endif
    default:
        // Also taken when the x86 kernels are not built, whatever value was forced.
        return host_kernels::k_generic;
    }
}

namespace {

host_kernels::Packed packed(const HostMatrix& w) { return {w.data(), w.inputs(), w.outputs()}; }

std::atomic<seam::HostProductObserver> g_observer{nullptr};
std::atomic<void*> g_observer_user{nullptr};

} // namespace

void HostMatrix::Free::operator()(float* p) const { std::free(p); }

namespace {
float* allocate_floats(size_t n) {
    // aligned_alloc wants a size that is a multiple of the alignment: 100 floats are 400 bytes,
    // rounded to 448; zero floats still get 64 bytes.
    const size_t bytes = (std::max<size_t>(n, 1) * sizeof(float) + 63) & ~size_t(63);
    auto* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Outputs are rounded up to whole panels: n = 100, k = 8 gives 128·8 = 1,024 floats.
size_t packed_floats(int64_t n, int64_t k) { return size_t((n + k_panel - 1) / k_panel * k_panel * k); }
} // namespace

HostMatrix::HostMatrix(const HostMatrix& other) : n_(other.n_), k_(other.k_) {
    if (other.data_ == nullptr) return;
    const size_t count = packed_floats(n_, k_);
    data_.reset(allocate_floats(count));
    std::memcpy(data_.get(), other.data_.get(), count * sizeof(float));
}

HostMatrix& HostMatrix::operator=(const HostMatrix& other) {
    // The copy is built before anything is replaced, so a failed allocation leaves *this as it
    // was.
    if (this != &other) *this = HostMatrix(other);
    return *this;
}

HostMatrix HostMatrix::pack(const float* rows, size_t ld, int64_t n, int64_t k, const std::vector<int64_t>* order) {
    HostMatrix m;
    const int64_t outputs = order ? int64_t(order->size()) : n;
    if (outputs <= 0 || k <= 0) return m;
    const size_t count = packed_floats(outputs, k);
    m.data_.reset(allocate_floats(count));
    m.n_ = outputs;
    m.k_ = k;
    float* out = m.data_.get();
    // The zeros make padding outputs and skipped order entries produce zero results.
    std::fill(out, out + count, 0.0f);
    for (int64_t o = 0; o < outputs; ++o) {
        const int64_t src = order ? (*order)[size_t(o)] : o;
        if (src < 0 || src >= n) continue;
        const float* row = rows + size_t(src) * ld;
        // Output o starts in panel o / 64 (64·k floats each) at offset o % 64, and its value i
        // lies 64·i further on: o = 70, k = 8 starts at 512 + 6.
        float* column = out + size_t(o / k_panel) * size_t(k_panel * k) + size_t(o % k_panel);
        for (int64_t i = 0; i < k; ++i) column[size_t(i * k_panel)] = row[i];
    }
    return m;
}

void host_gemv(const HostMatrix& w, const float* x, float* y, int64_t s0, int64_t s1, bool accumulate) {
    // Ranges past the last strip are clipped; an empty range writes nothing.
    s1 = std::min(s1, w.strips());
    if (s0 >= s1) return;
    host_kernels::table_in_use().gemv(packed(w), x, y, s0, s1, accumulate);
}

void host_gemm(const HostMatrix& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy, int64_t s0,
               int64_t s1) {
    s1 = std::min(s1, w.strips());
    if (s0 >= s1 || m <= 0) return;
    host_kernels::table_in_use().gemm(packed(w), x, ldx, m, y, ldy, s0, s1);
}

int host_product(const HostMatrix& w, const float* x, size_t ldx, int64_t m, float* y, size_t ldy) {
    // Returns 1 without writing y.
    if (m <= 0 || w.empty()) return 1;
    const int64_t strips = w.strips();
    const int64_t row_blocks = (m + k_share_rows - 1) / k_share_rows;
    // Worked case: m = 100 rows and 1,024 outputs (64 strips) give 3 row blocks and 4 strip
    // groups, so 12 shares.
    const int64_t strip_groups = (strips + k_share_panels * 4 - 1) / (k_share_panels * 4);
    const int64_t shares = row_blocks * strip_groups;
    // Multiply-adds are counted on padded outputs: 100 · 1,024 · 1,024 inputs ≈ 1.05e8, well above
    // the threshold, so that case is shared.
    if (shares < 2 || double(m) * double(strips * k_strip) * double(w.inputs()) < k_min_shared_fmas) {
        host_gemm(w, x, ldx, m, y, ldy, 0, strips);
        return 1;
    }
    // Consecutive shares of a thread (i, i + threads, …) take other rows of the same panels.
    return run_on_threads(int(std::min<int64_t>(shares, 1 << 20)), [&](int i) {
        // Share i takes row block i % row_blocks of strip group i / row_blocks; the last group's
        // strip range may overrun and is clipped by host_gemm.
        const int64_t group = i / row_blocks, block = i % row_blocks;
        // The last row block is short: with m = 100 block 2 has 4 rows.
        const int64_t r0 = block * k_share_rows, rows = std::min(k_share_rows, m - r0);
        const int64_t s0 = group * k_share_panels * 4;
        host_gemm(w, x + size_t(r0) * ldx, ldx, rows, y + size_t(r0) * ldy, ldy, s0, s0 + k_share_panels * 4);
    });
}

HostKernels host_kernels_in_use() { return in_use(); }

void note_host_product(const char* what, const float* y, int64_t rows, int64_t cols, size_t ld, int threads) {
    const seam::HostProductObserver observer = g_observer.load(std::memory_order_acquire);
    // The acquire load pairs with the release store in observe_host_products, so the user pointer
    // stored before it is seen with the observer.
    if (observer != nullptr) observer(what, y, rows, cols, ld, threads, g_observer_user.load(std::memory_order_relaxed));
}

namespace seam {
// Forcing the widest stores -1, the same state as never forcing.
void force_host_kernels(HostKernels kernels) { g_forced.store(kernels == widest() ? -1 : int(kernels)); }
HostKernels widest_host_kernels() { return widest(); }
void observe_host_products(HostProductObserver observer, void* user) {
    g_observer_user.store(user);
    g_observer.store(observer, std::memory_order_release);
}
} // namespace seam

} // namespace transcribe::blocks
