/*
 * Computes the exact GELU on F32 data with the widest kernel the processor supports, chosen once
 * per process. It wraps that kernel as ggml custom nodes whose work is split over the graph's
 * threads. bias_gelu_erf fuses the bias, the GELU and an optional added tensor in one pass per
 * row, and falls back to separate ggml ops when the tensors are not contiguous F32 of matching
 * shape.
 */
#include "blocks/gelu.h"

#include <sleef.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "backend/op_failures.h"
#include "blocks/gelu_kernels.h"
#include "blocks/row_ops.h"

namespace transcribe::blocks {

namespace gelu_kernels {

// For v < 0, GELU is v/2 · erfc(|v|/√2), and for v ≥ 0 it is v · (1 − erfc/2), so one erfc of the
// clamped |v| serves both. The factor 1 − r·z_lo corrects erfc(z) for the low part of |v|/√2 that
// z leaves out. Taking the max with −FLT_MAX keeps a −∞ input finite before it is multiplied by e.
void values_scalar(const float* x, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        const float a = std::fmin(std::fabs(v), k_clamp);
        const float z = a * k_rsqrt2_hi;
        const float z_lo = std::fma(a, k_rsqrt2_lo, std::fma(a, k_rsqrt2_hi, -z));
        const float r = z + std::sqrt(std::fma(z, z, k_4_over_pi));
        const float e = Sleef_erfcf_u15(z) * std::fma(-r, z_lo, 1.0f);
        y[i] = v < 0.0f ? 0.5f * std::max(v, -FLT_MAX) * e : v * std::fma(-0.5f, e, 1.0f);
    }
}

} // namespace gelu_kernels

namespace {

using ValuesFn = void (*)(const float*, float*, int64_t);

// Only x86 builds probe the processor: AVX-512 is preferred, then AVX2 with FMA, and otherwise the
// scalar loop runs.
ValuesFn pick_values() {
#if defined(TRANSCRIBE_GELU_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return gelu_kernels::values_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return gelu_kernels::values_avx2;
#endif
    return gelu_kernels::values_scalar;
}

ValuesFn values() {
    // Chosen on the first call and kept for the rest of the process.
    static const ValuesFn fn = pick_values();
    return fn;
}

// Thread ith of nth takes one contiguous share, cut at multiples of 64 values.
void gelu_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* /*userdata*/) {
    const int64_t n = ggml_nelements(a);
    const int64_t per = (n + nth - 1) / nth;
    // E.g. 1000 values on 3 threads split at 384 and 768, while 100 values on 8 threads leave
    // threads 2 to 7 with nothing.
    const int64_t share = (per + 63) / 64 * 64;
    const int64_t begin = std::min(n, share * ith), end = std::min(n, begin + share);
    if (begin < end) values()(static_cast<const float*>(a->data) + begin, static_cast<float*>(dst->data) + begin, end - begin);
}

// Row by row: the bias added, the GELU taken in place while the row is in cache, then post added.
void bias_gelu_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* post = dst->src[2];
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    int64_t begin, end;
    thread_rows(rows, ith, nth, begin, end);
    const auto* b = static_cast<const float*>(dst->src[1]->data);
    for (int64_t r = begin; r < end; ++r) {
        const float* xr = static_cast<const float*>(x->data) + r * n;
        float* yr = static_cast<float*>(dst->data) + r * n;
        for (int64_t i = 0; i < n; ++i) yr[i] = xr[i] + b[i];
        values()(yr, yr, n);
        if (post == nullptr) continue;
        const float* pr = static_cast<const float*>(post->data) + r * n;
        for (int64_t i = 0; i < n; ++i) yr[i] = yr[i] + pr[i];
    }
}

bool plain_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }

} // namespace

ggml_tensor* bias_gelu_erf(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, ggml_tensor* post) {
    // b must be a single row as long as x's rows, and post must match x's shape exactly.
    const bool fits = b != nullptr && plain_f32(x) && plain_f32(b) && b->ne[0] == x->ne[0] && ggml_nelements(b) == x->ne[0] &&
                      (post == nullptr || (plain_f32(post) && ggml_are_same_shape(post, x)));
    if (!fits) {
        ggml_tensor* y = gelu_erf(ctx, b ? ggml_add(ctx, x, b) : x);
        return post ? ggml_add(ctx, y, post) : y;
    }
    ggml_tensor* args[3] = {x, b, post};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, post ? 3 : 2, caught_op<bias_gelu_op>,
                          GGML_N_TASKS_MAX, nullptr);
}

void gelu_erf_values(const float* x, float* y, int64_t n) {
    if (n > 0) values()(x, y, n);
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x) {
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1(ctx, x, caught_op1<gelu_op>, GGML_N_TASKS_MAX, nullptr);
}

} // namespace transcribe::blocks
