/*
 * Fused graph nodes for layer norm with its scale and shift, a bias plus a residual, and
 * channels-first convolution patches. Each node is a ggml custom node whose callback uses
 * thread_rows to split rows among the graph's threads. The builder functions check type,
 * contiguity and shape, and fall back to ggml's own operations when a node does not fit. Otherwise
 * they pass the operands as the node's sources and pack small parameters into its user-data
 * pointer. Each callback unpacks those parameters, takes its contiguous share of rows and runs a
 * row kernel whose summation order depends only on the row, never on the thread count.
 */
#include "blocks/row_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/op_failures.h"

// The loops are plain C++ compiled once per instruction set and picked when first called. The
// file is built without contracting multiplies and adds, so every build gives the same bits.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define ROW_OPS_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ROW_OPS_CLONES
#endif

namespace transcribe::blocks {

// Each thread takes ceil(n / nth) rows, and the clamps to n leave later threads empty when rows
// run out. For example, n = 10 and nth = 4 give [0,3) [3,6) [6,9) [9,10), while n = 2 and nth = 4
// give threads 2 and 3 the empty range [2,2).
void thread_rows(int64_t n, int ith, int nth, int64_t& begin, int64_t& end) {
    const int64_t share = (n + nth - 1) / nth;
    begin = std::min(n, share * ith);
    end = std::min(n, begin + share);
}

namespace row_kernels {

// The number of partial sums: element i always goes into lane i mod 16, so the summation order is
// fixed by the row length alone.
constexpr int k_lanes = 16;

// Mean and variance from 16 running float sums each, finished in double.
ROW_OPS_CLONES void layer_norm_rows(const float* x, float* y, int64_t n, int64_t rows, const float* w, const float* b,
                                    float eps) {
    for (int64_t r = 0; r < rows; ++r, x += n, y += n) {
        float acc[k_lanes] = {};
        int64_t i = 0;
        for (; i + k_lanes <= n; i += k_lanes)
            for (int j = 0; j < k_lanes; ++j) acc[j] += x[i + j];
        // The tail of fewer than 16 values lands in the first lanes; with n = 20, values 16 to 19
        // go into lanes 0 to 3.
        for (int j = 0; i + j < n; ++j) acc[j] += x[i + j];
        double sum = 0.0;
        for (float a : acc) sum += double(a);
        // The mean is rounded to float once, and that rounded value is used for both the variance
        // and the output.
        const float mean = float(sum / double(n));
        float sq[k_lanes] = {};
        // A second pass sums squared deviations from the rounded mean in the same lane order,
        // rather than taking E[x²] minus mean².
        for (i = 0; i + k_lanes <= n; i += k_lanes)
            for (int j = 0; j < k_lanes; ++j) {
                const float d = x[i + j] - mean;
                sq[j] += d * d;
            }
        for (int j = 0; i + j < n; ++j) {
            const float d = x[i + j] - mean;
            sq[j] += d * d;
        }
        double var = 0.0;
        for (float a : sq) var += double(a);
        // Variance and epsilon are combined in double, and only the reciprocal square root is
        // rounded to float.
        const float rstd = float(1.0 / std::sqrt(var / double(n) + double(eps)));
        if (b != nullptr) {
            for (i = 0; i < n; ++i) y[i] = (x[i] - mean) * rstd * w[i] + b[i];
        } else {
            for (i = 0; i < n; ++i) y[i] = (x[i] - mean) * rstd * w[i];
        }
    }
}

ROW_OPS_CLONES void add_bias_residual_rows(const float* res, const float* y, const float* b, float* out, int64_t n,
                                           int64_t rows) {
    // y + b is formed before the residual is added, the same order as ggml_add(residual,
    // ggml_add(y, b)), so the fused node and the fallback agree bit for bit.
    for (int64_t r = 0; r < rows; ++r, res += n, y += n, out += n)
        for (int64_t i = 0; i < n; ++i) out[i] = res[i] + (y[i] + b[i]);
}

// One patch row: out[c * k + j] = x[c] of input step t * stride + j - padding, or 0 outside.
ROW_OPS_CLONES void patch_row(const float* x, int64_t c_n, int64_t t_n, int64_t t, int k, int stride, int padding,
                              float* out) {
    for (int j = 0; j < k; ++j) {
        // Example: k = 3, stride = 2, padding = 1 and t = 0 read steps -1, 0 and 1. Step -1 lies
        // in the padding, so column 0 is zeroed in every channel.
        const int64_t src_t = t * stride + j - padding;
        if (src_t < 0 || src_t >= t_n) {
            for (int64_t c = 0; c < c_n; ++c) out[c * k + j] = 0.0f;
            continue;
        }
        const float* src = x + src_t * c_n;
        // Both branches write the same values; the k == 3 branch uses a constant step between
        // channels.
        if (k == 3) {
            for (int64_t c = 0; c < c_n; ++c) out[c * 3 + j] = src[c];
        } else {
            for (int64_t c = 0; c < c_n; ++c) out[c * k + j] = src[c];
        }
    }
}

} // namespace row_kernels

namespace {

using namespace row_kernels;

// The row kernels walk rows by plain pointer arithmetic, so they read only contiguous F32 tensors.
bool plain_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }

// A contiguous F32 row of exactly ne0 values (a vector, or a [ne0, 1, 1, 1] tensor).
bool one_row(const ggml_tensor* t, int64_t ne0) {
    return plain_f32(t) && t->ne[0] == ne0 && ggml_nelements(t) == ne0;
}

// Parameters that fit a pointer travel in the node's user data.
void* pack_eps(float eps) {
    // The float's bits go into the pointer's low 32 bits; unpack_eps copies them back exactly, so
    // eps arrives without rounding.
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof bits);
    return reinterpret_cast<void*>(uintptr_t(bits));
}

float unpack_eps(void* p) {
    const auto bits = uint32_t(reinterpret_cast<uintptr_t>(p));
    float eps;
    std::memcpy(&eps, &bits, sizeof eps);
    return eps;
}

void* pack_patch(int k, int stride, int padding) {
    // k sits in bits 0 to 15, stride in bits 16 to 31 and padding from bit 32 up.
    // channels_first_patches admits only values below 0x10000, so the fields never overlap.
    return reinterpret_cast<void*>(uintptr_t(k) | uintptr_t(stride) << 16 | uintptr_t(padding) << 32);
}

void layer_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    // src[2] is null when the node was built with only two sources, which means no shift.
    const ggml_tensor* b = dst->src[2];
    const int64_t n = x->ne[0];
    int64_t begin, end;
    // Rows are contiguous runs of n floats, so row `begin` starts begin * n floats into both x and
    // dst.
    thread_rows(ggml_nrows(x), ith, nth, begin, end);
    if (begin >= end) return;
    layer_norm_rows(static_cast<const float*>(x->data) + begin * n, static_cast<float*>(dst->data) + begin * n, n,
                    end - begin, static_cast<const float*>(dst->src[1]->data),
                    b ? static_cast<const float*>(b->data) : nullptr, unpack_eps(userdata));
}

void add_bias_residual_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const int64_t n = dst->ne[0];
    int64_t begin, end;
    thread_rows(ggml_nrows(dst), ith, nth, begin, end);
    if (begin >= end) return;
    add_bias_residual_rows(static_cast<const float*>(dst->src[0]->data) + begin * n,
                           static_cast<const float*>(dst->src[1]->data) + begin * n,
                           static_cast<const float*>(dst->src[2]->data), static_cast<float*>(dst->data) + begin * n, n,
                           end - begin);
}

void patches_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const auto packed = reinterpret_cast<uintptr_t>(userdata);
    const int k = int(packed & 0xffff), stride = int((packed >> 16) & 0xffff), padding = int(packed >> 32);
    const int64_t row = dst->ne[0];
    int64_t begin, end;
    // Threads split the output frames (dst->ne[1]); each frame row holds C * k values.
    thread_rows(dst->ne[1], ith, nth, begin, end);
    if (begin >= end) return;
    const auto* xd = static_cast<const float*>(x->data);
    if (dst->type == GGML_TYPE_F32) {
        for (int64_t t = begin; t < end; ++t)
            patch_row(xd, x->ne[0], x->ne[1], t, k, stride, padding, static_cast<float*>(dst->data) + t * row);
        return;
    }
    // For F16 output, each frame is built in this thread's float row and then converted to half
    // precision in one call.
    std::vector<float> buf(static_cast<size_t>(row));
    for (int64_t t = begin; t < end; ++t) {
        patch_row(xd, x->ne[0], x->ne[1], t, k, stride, padding, buf.data());
        ggml_fp32_to_fp16_row(buf.data(), static_cast<ggml_fp16_t*>(dst->data) + t * row, row);
    }
}

} // namespace

ggml_tensor* layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
    const int64_t n = x->ne[0];
    // Any operand the fused node cannot read sends the whole norm through ggml_norm, ggml_mul and
    // ggml_add.
    if (!plain_f32(x) || !one_row(w, n) || (b != nullptr && !one_row(b, n))) {
        ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
        return b ? ggml_add(ctx, y, b) : y;
    }
    ggml_tensor* args[3] = {x, w, b};
    // With b null the node gets two sources, so src[2] is null and layer_norm_op applies no shift;
    // eps travels packed in the user data.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, b ? 3 : 2, caught_op<layer_norm_op>,
                          GGML_N_TASKS_MAX, pack_eps(eps));
}

ggml_tensor* add_bias_residual(ggml_context* ctx, ggml_tensor* residual, ggml_tensor* y, ggml_tensor* b) {
    // Without a bias this is a plain ggml_add; the fused node needs all three operands.
    if (b == nullptr) return ggml_add(ctx, residual, y);
    if (!plain_f32(residual) || !plain_f32(y) || !ggml_are_same_shape(residual, y) || !one_row(b, y->ne[0]))
        return ggml_add(ctx, residual, ggml_add(ctx, y, b));
    ggml_tensor* args[3] = {residual, y, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, 3, caught_op<add_bias_residual_op>,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* channels_first_patches(ggml_context* ctx, ggml_tensor* x, int k, int stride, int padding,
                                    ggml_type type) {
    const int64_t c_n = x->ne[0], t_n = x->ne[1];
    // The output frame count at dilation 1: T = 100, k = 3, stride = 2 and padding = 1 give (100 +
    // 2 - 3) / 2 + 1 = 50.
    const int64_t t_out = (t_n + 2 * int64_t(padding) - k) / stride + 1;
    // k, stride and padding must each fit the 16-bit field pack_patch gives it.
    const bool fits = k > 0 && k < 0x10000 && stride > 0 && stride < 0x10000 && padding >= 0 && padding < 0x10000;
    if (!plain_f32(x) || x->ne[2] != 1 || x->ne[3] != 1 || !fits || t_out < 1 ||
        (type != GGML_TYPE_F32 && type != GGML_TYPE_F16)) {
        // ggml_im2col reads only the kernel's shape: a [k, C] stand-in, never computed.
        ggml_tensor* shape = ggml_new_tensor_2d(ctx, type, k, c_n);
        // ggml_im2col takes frames along the fastest dimension, so the fallback transposes x to
        // [T, C] and makes it contiguous.
        ggml_tensor* frames_major = ggml_cont(ctx, ggml_transpose(ctx, x));
        ggml_tensor* cols = ggml_im2col(ctx, shape, frames_major, stride, 0, padding, 0, 1, 0, false, type);
        return ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
    }
    ggml_tensor* args[1] = {x};
    // The output is [C * k, T_out] in the requested type, and the patch parameters ride in the
    // user data.
    return ggml_custom_4d(ctx, type, c_n * k, t_out, 1, 1, args, 1, caught_op<patches_op>, GGML_N_TASKS_MAX,
                          pack_patch(k, stride, padding));
}

} // namespace transcribe::blocks
