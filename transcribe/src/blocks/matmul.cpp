/*
 * Builds ggml nodes for matrix products, sending those the packed kernel can take (F32 or F16
 * weights in host memory with unit element stride, F32 inputs, enough rows, AVX-512 present) to a
 * custom op and the rest to ggml_mul_mat. ggml runs the op's callback once per thread; each call
 * chooses its share of six-row tiles and 64-column panels and passes it to rows_avx512.
 */
#include "blocks/matmul.h"

#include <algorithm>

#include "backend/op_failures.h"
#include "blocks/cpu_avx512.h"
#include "blocks/matmul_kernels.h"
#include "ggml-backend.h"

namespace transcribe::blocks {

namespace {

// With weights shared by every row and x's rows evenly spaced, all rows form one matrix; else
// each batch index is one (weights broadcast over x's batch as in ggml_mul_mat). Thread ith of
// nth takes a contiguous run of six-row tiles over the matrices; with too few rows for every
// thread the columns are split as well, in 64-column panels.
void product_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
#if defined(TRANSCRIBE_MATMUL_X86)
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const size_t ws = ggml_type_size(w->type);
    // Flat means 2D weights and x's batch dimensions laid directly after its rows, so all rows can
    // be read as one matrix.
    const bool flat = w->ne[2] == 1 && w->ne[3] == 1 && x->nb[2] == x->nb[1] * size_t(x->ne[1]) &&
                      x->nb[3] == x->nb[2] * size_t(x->ne[2]);
    matmul_kernels::Product p;
    // Strides are turned from bytes into elements.
    p.ldx = x->nb[1] / sizeof(float);
    p.w_f16 = w->type == GGML_TYPE_F16;
    p.ldw = w->nb[1] / ws;
    p.ldy = size_t(dst->ne[0]);
    p.k = w->ne[0];
    p.n = w->ne[1];
    p.m = flat ? x->ne[1] * x->ne[2] * x->ne[3] : x->ne[1];
    const int64_t matrices = flat ? 1 : x->ne[2] * x->ne[3];
    // For example 20 rows make 4 tiles (the last of 2 rows), and 200 columns make 4 panels.
    const int64_t tiles = (p.m + 5) / 6, units = tiles * matrices, panels = (p.n + 63) / 64;
    // Rows per thread below ~96 pack the weights for too few multiply-adds: split columns too.
    int64_t col_parts = 1;
    // Column splits double while each row part would get under 96 rows and nth stays divisible:
    // nth = 8 with 4 tiles (24 rows) and 16 panels ends at 8 column parts and 1 row part.
    while (col_parts < nth && col_parts < panels && units * 6 / (nth / col_parts) < 96 && nth % (col_parts * 2) == 0)
        col_parts *= 2;
    const int64_t row_parts = nth / col_parts;
    const int64_t rp = ith / col_parts, cp = ith % col_parts;
    if (rp >= row_parts) return;
    // Units are split evenly and contiguously: 10 units over 3 row parts give [0,3), [3,6),
    // [6,10).
    const int64_t u0 = units * rp / row_parts, u1 = units * (rp + 1) / row_parts;
    // Columns are split on whole panels; the last range is clipped to n.
    const int64_t c0 = panels * cp / col_parts * 64, c1 = std::min(p.n, panels * (cp + 1) / col_parts * 64);
    // Broadcast ratios of x's batch over the weights'; packed_product_applies requires them to
    // divide exactly.
    const int64_t r2 = x->ne[2] / w->ne[2], r3 = x->ne[3] / w->ne[3];
    for (int64_t mat = u0 / tiles; mat < matrices && mat * tiles < u1; ++mat) {
        const int64_t i2 = mat % x->ne[2], i3 = mat / x->ne[2];
        p.x = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + size_t(i2) * x->nb[2] + size_t(i3) * x->nb[3]);
        p.w = static_cast<const char*>(w->data) + size_t(i2 / r2) * w->nb[2] + size_t(i3 / r3) * w->nb[3];
        p.y = reinterpret_cast<float*>(static_cast<char*>(dst->data) + size_t(i2) * dst->nb[2] + size_t(i3) * dst->nb[3]);
        // The thread's units are turned into tile bounds local to this matrix, then into row
        // bounds clamped to m.
        const int64_t t0 = std::max(u0, mat * tiles) - mat * tiles, t1 = std::min(u1, (mat + 1) * tiles) - mat * tiles;
        matmul_kernels::rows_avx512(p, std::min(p.m, t0 * 6), std::min(p.m, t1 * 6), c0, c1);
    }
#else
    (void)dst, (void)ith, (void)nth;
#endif
}

bool in_host_memory(const ggml_tensor* t) {
    // A view is judged by the tensor it views; a tensor with no buffer counts as host memory.
    const ggml_tensor* base = t->view_src ? t->view_src : t;
    return !base->buffer || ggml_backend_buffer_is_host(base->buffer);
}

} // namespace

bool packed_product_takes(const ggml_tensor* w, int64_t rows) {
    if (!cpu_has_avx512() || rows < k_packed_product_min_rows) return false;
    if (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) return false;
    const size_t ws = ggml_type_size(w->type);
    // Each row's elements must be contiguous, and the row stride a whole number of elements.
    if (w->nb[0] != ws || w->nb[1] % ws != 0) return false;
    return in_host_memory(w);
}

bool packed_product_applies(const ggml_tensor* w, const ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 || w->ne[0] != x->ne[0]) return false;
    if (x->nb[0] != sizeof(float) || x->nb[1] % sizeof(float) != 0) return false;
    // x's batch dimensions must be whole multiples of the weights' for the broadcast.
    if (x->ne[2] % w->ne[2] != 0 || x->ne[3] % w->ne[3] != 0) return false;
    return packed_product_takes(w, x->ne[1]);
}

ggml_tensor* packed_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* args[2] = {w, x};
    // The output is n by rows by x's two batch dimensions; GGML_N_TASKS_MAX leaves the thread
    // count to ggml.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, caught_op<product_op>,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool f32_precision) {
    if (packed_product_applies(w, x)) return packed_product(ctx, w, x);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    // The precision flag only affects the ggml_mul_mat path.
    if (f32_precision) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

ggml_tensor* product_beside(ggml_context* ctx, const ggml_tensor* weight, ggml_tensor* a, ggml_tensor* b) {
    // `weight` is only tested for host memory; the product itself multiplies a by b.
    if (weight && in_host_memory(weight) && packed_product_applies(a, b)) return packed_product(ctx, a, b);
    return ggml_mul_mat(ctx, a, b);
}

} // namespace transcribe::blocks
