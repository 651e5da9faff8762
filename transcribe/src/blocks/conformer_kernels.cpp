#include "blocks/conformer_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "backend/op_failures.h"

// clang refuses the 16-lane vectors inside its AVX2 clone (an ABI error rather than GCC's warning),
// so a clang build (the fuzzing one) takes the plain baseline loops.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <cpuid.h>
#include <immintrin.h>
// The loops below are plain C++; each is compiled for AVX-512, AVX2 and the baseline, and the
// loader picks the widest one the processor runs.
#define FC_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define FC_HAS_F16C 1
// The generic 16-lane vectors below are passed in registers only inside one clone; GCC warns
// about the ABI of wider vectors on the baseline.
#pragma GCC diagnostic ignored "-Wpsabi"
#else
#define FC_KERNEL
#define FC_HAS_F16C 0
#endif

namespace transcribe::conformer {
namespace {

// Our integers go behind the custom-op record ggml keeps at the start of op_params.
constexpr int k_param = 8;
static_assert(GGML_MAX_OP_PARAMS / sizeof(int32_t) >= k_param + 8, "op_params too small");

void set_params(ggml_tensor* t, std::initializer_list<int32_t> values) {
    int i = k_param;
    for (int32_t v : values) t->op_params[i++] = v;
}
int32_t param(const ggml_tensor* t, int i) { return t->op_params[k_param + i]; }
float param_f32(const ggml_tensor* t, int i) {
    float f;
    std::memcpy(&f, &t->op_params[k_param + i], sizeof f);
    return f;
}
int32_t bits_of(float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i;
}

// Thread ith's contiguous share of n units.
std::pair<int64_t, int64_t> share(int64_t n, int ith, int nth) {
    const int64_t per = (n + nth - 1) / nth;
    const int64_t begin = std::min(n, per * ith);
    return {begin, std::min(n, begin + per)};
}

std::vector<float> to_f32(const ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F16)
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), v.data(), n);
    else
        std::memcpy(v.data(), t->data, static_cast<size_t>(n) * sizeof(float));
    return v;
}

bool is_f32_vector(const ggml_tensor* t, int64_t n) {
    return t && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}
bool is_weight(const ggml_tensor* t) {
    return t && (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && ggml_is_contiguous(t);
}

// e^x to about 2 ulps (Cody-Waite reduction, degree-6 polynomial), written so the compiler
// vectorises it; arguments are clamped to [-87, 88]. A NaN passes the clamps (weights or
// activations of a broken file), so the exponent comes from the bits of the rounding sum, not
// from a float-to-integer conversion that would be undefined for it, and a NaN is returned as
// it came instead of having its exponent bits moved.
inline float exp_approx(float x) {
    const float c = std::min(std::max(x, -87.0f), 88.0f);
    constexpr float k_round = 12582912.0f; // 1.5 * 2^23: |n| <= 127 keeps the sum in one binade
    const float shifted = c * 1.44269504088896341f + k_round;
    const float n = shifted - k_round;
    const float r = (c - n * 0.693359375f) + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    uint32_t bits, sum_bits, round_bits;
    std::memcpy(&bits, &p, sizeof bits);
    std::memcpy(&sum_bits, &shifted, sizeof sum_bits);
    std::memcpy(&round_bits, &k_round, sizeof round_bits);
    bits += (sum_bits - round_bits) << 23;
    std::memcpy(&p, &bits, sizeof p);
    return c == c ? p : c;
}
inline float sigmoid(float x) { return 1.0f / (1.0f + exp_approx(-x)); }

// 3x3 stride-2 convolutions, channels last -------------------------------------------------

// Weights [3, 3, 1, C] as [9][C] so a tap's weights for all channels lie together.
std::vector<float> taps_by_channel(const ggml_tensor* w) {
    const std::vector<float> v = to_f32(w);
    const int64_t C = w->ne[3];
    std::vector<float> t(v.size());
    for (int64_t c = 0; c < C; ++c)
        for (int k = 0; k < 9; ++k) t[static_cast<size_t>(k * C + c)] = v[static_cast<size_t>(c * 9 + k)];
    return t;
}

// out[c] = Σ_k tap_k[c] · in_k[c] + bias[c]; a tap outside the image points at zeros.
FC_KERNEL void depthwise_point(const float* const* in, const float* wt, int64_t C, const float* bias, float* out) {
    for (int64_t c = 0; c < C; ++c) out[c] = wt[c] * in[0][c];
    for (int k = 1; k < 9; ++k) {
        const float* w = wt + k * C;
        const float* x = in[k];
        for (int64_t c = 0; c < C; ++c) out[c] += w[c] * x[c];
    }
    if (bias)
        for (int64_t c = 0; c < C; ++c) out[c] += bias[c];
}

// out[c] = ReLU(Σ_k tap_k[c] · v_k + bias[c]) for the nine input values v under one output.
FC_KERNEL void full_point(const float* v, const float* wt, int64_t C, const float* bias, float* out) {
    for (int64_t c = 0; c < C; ++c) out[c] = wt[c] * v[0];
    for (int k = 1; k < 9; ++k) {
        const float* w = wt + k * C;
        const float vk = v[k];
        for (int64_t c = 0; c < C; ++c) out[c] += w[c] * vk;
    }
    for (int64_t c = 0; c < C; ++c) {
        const float y = bias ? out[c] + bias[c] : out[c];
        out[c] = y > 0.0f ? y : 0.0f;
    }
}

// src: x, w[, b]; params: pad, has_bias, depthwise. x [W, H, 1, B] (first convolution) or
// [C, W, H, B] (depthwise); dst [C, W', H', B].
void stride2_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int pad = param(dst, 0);
    const bool has_bias = param(dst, 1) != 0, depthwise = param(dst, 2) != 0;
    const int64_t C = dst->ne[0], ow_n = dst->ne[1], oh_n = dst->ne[2];
    const int64_t ch = depthwise ? C : 1; // floats per input pixel
    const int64_t W = depthwise ? x->ne[1] : x->ne[0], H = depthwise ? x->ne[2] : x->ne[1];
    const auto [u0, u1] = share(dst->ne[3] * oh_n, ith, nth);
    if (u0 >= u1) return;
    const std::vector<float> wt = taps_by_channel(dst->src[1]);
    const float* bias = has_bias ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const std::vector<float> zeros(static_cast<size_t>(C), 0.0f);
    const float* in[9];
    float v[9];
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t bi = u / oh_n, oh = u % oh_n;
        const float* image = static_cast<const float*>(x->data) + bi * W * H * ch;
        for (int64_t ow = 0; ow < ow_n; ++ow) {
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                    const int64_t yy = 2 * oh + ky - pad, xx = 2 * ow + kx - pad;
                    const bool inside = yy >= 0 && yy < H && xx >= 0 && xx < W;
                    in[ky * 3 + kx] = inside ? image + (yy * W + xx) * ch : zeros.data();
                    v[ky * 3 + kx] = inside ? image[(yy * W + xx) * ch] : 0.0f;
                }
            float* out = static_cast<float*>(dst->data) + ((bi * oh_n + oh) * ow_n + ow) * C;
            if (depthwise)
                depthwise_point(in, wt.data(), C, bias, out);
            else
                full_point(v, wt.data(), C, bias, out);
        }
    }
}

// The first convolution's output row r of image bi, [W'][C], into `row`.
void conv0_row(const float* image, int64_t W, int64_t H, int pad, int64_t r, int64_t ow_n, const float* wt, int64_t C,
               const float* bias, float* row) {
    float v[9];
    for (int64_t ow = 0; ow < ow_n; ++ow) {
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
                const int64_t yy = 2 * r + ky - pad, xx = 2 * ow + kx - pad;
                v[ky * 3 + kx] = yy >= 0 && yy < H && xx >= 0 && xx < W ? image[yy * W + xx] : 0.0f;
            }
        full_point(v, wt, C, bias, row + ow * C);
    }
}

// src: x, w0, w1[, b0][, b1]; params: pad, has_b0, has_b1, W', H' (the first convolution's
// output). Each thread keeps the three rows of the first convolution its current output row
// reads, so that image never exists whole.
void conv0_depthwise_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int pad = param(dst, 0);
    const bool has_b0 = param(dst, 1) != 0, has_b1 = param(dst, 2) != 0;
    const int64_t ow1_n = param(dst, 3), oh1_n = param(dst, 4);
    const int64_t C = dst->ne[0], ow_n = dst->ne[1], oh_n = dst->ne[2];
    const int64_t W = x->ne[0], H = x->ne[1];
    const auto [u0, u1] = share(dst->ne[3] * oh_n, ith, nth);
    if (u0 >= u1) return;
    const std::vector<float> wt0 = taps_by_channel(dst->src[1]), wt1 = taps_by_channel(dst->src[2]);
    const float* b0 = has_b0 ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    const float* b1 = has_b1 ? static_cast<const float*>(dst->src[has_b0 ? 4 : 3]->data) : nullptr;
    const std::vector<float> zeros(static_cast<size_t>(C), 0.0f);
    std::vector<float> rows(static_cast<size_t>(3 * ow1_n * C));
    int64_t held[3] = {-1, -1, -1}; // image * oh1_n + row held by each slot
    const float* in[9];
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t bi = u / oh_n, oh = u % oh_n;
        const float* image = static_cast<const float*>(x->data) + bi * W * H;
        const float* line[3];
        for (int ky = 0; ky < 3; ++ky) {
            const int64_t r = 2 * oh + ky - pad;
            line[ky] = nullptr;
            if (r < 0 || r >= oh1_n) continue;
            const int slot = static_cast<int>(r % 3);
            float* row = rows.data() + slot * ow1_n * C;
            if (held[slot] != bi * oh1_n + r) {
                conv0_row(image, W, H, pad, r, ow1_n, wt0.data(), C, b0, row);
                held[slot] = bi * oh1_n + r;
            }
            line[ky] = row;
        }
        for (int64_t ow = 0; ow < ow_n; ++ow) {
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                    const int64_t xx = 2 * ow + kx - pad;
                    in[ky * 3 + kx] = line[ky] && xx >= 0 && xx < ow1_n ? line[ky] + xx * C : zeros.data();
                }
            depthwise_point(in, wt1.data(), C, b1, static_cast<float*>(dst->data) + ((bi * oh_n + oh) * ow_n + ow) * C);
        }
    }
}

ggml_tensor* stride2_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int pad, bool depthwise) {
    const int64_t C = w->ne[3];
    const int64_t W = depthwise ? x->ne[1] : x->ne[0], H = depthwise ? x->ne[2] : x->ne[1];
    const int64_t in_c = depthwise ? x->ne[0] : x->ne[2];
    if (pad < 0 || !is_weight(w) || w->ne[0] != 3 || w->ne[1] != 3 || w->ne[2] != 1) return nullptr;
    if (in_c != (depthwise ? C : 1) || (depthwise && x->ne[3] < 1)) return nullptr;
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || (b && !is_f32_vector(b, C))) return nullptr;
    if (W + 2 * pad < 3 || H + 2 * pad < 3) return nullptr;
    const int64_t ow = (W + 2 * pad - 3) / 2 + 1, oh = (H + 2 * pad - 3) / 2 + 1;
    ggml_tensor* args[3] = {x, w, b};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, C, ow, oh, x->ne[3], args, b ? 3 : 2, caught_op<stride2_op>,
                                    GGML_N_TASKS_MAX, nullptr);
    set_params(y, {pad, b ? 1 : 0, depthwise ? 1 : 0});
    return y;
}

// Convolution module ------------------------------------------------------------------------

// pb: the first pointwise convolution's bias [2D] or null.
FC_KERNEL void glu_row(const float* a, const float* gate, const float* pb, float mask, bool masked, int64_t d,
                       float* out) {
    for (int64_t c = 0; c < d; ++c) {
        const float x = pb ? a[c] + pb[c] : a[c];
        const float g = pb ? gate[c] + pb[d + c] : gate[c];
        const float v = x * sigmoid(g);
        out[c] = masked ? v * mask : v;
    }
}

FC_KERNEL void depthwise_swish_row(const float* g, const float* wt, int k, int64_t d, const float* bias,
                                   const float* scale, const float* shift, float* out) {
    for (int64_t c = 0; c < d; ++c) out[c] = wt[c] * g[c];
    for (int j = 1; j < k; ++j) {
        const float* gj = g + j * d;
        const float* wj = wt + j * d;
        for (int64_t c = 0; c < d; ++c) out[c] += wj[c] * gj[c];
    }
    for (int64_t c = 0; c < d; ++c) {
        float v = bias ? out[c] + bias[c] : out[c];
        v = v * scale[c] + shift[c];
        out[c] = v / (1.0f + exp_approx(-v));
    }
}

// src: p, dw_w, scale, shift[, dw_b][, mask][, pw_b]; params: left, has_bias, has_mask, has_pw_bias.
void conv_module_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* p = dst->src[0];
    const ggml_tensor* kw = dst->src[1];
    const int left = param(dst, 0);
    const bool has_bias = param(dst, 1) != 0, has_mask = param(dst, 2) != 0, has_pw_bias = param(dst, 3) != 0;
    const int k = static_cast<int>(kw->ne[0]);
    const int64_t d = dst->ne[0], T = dst->ne[1], B = dst->ne[2];
    const ggml_tensor* mask = has_mask ? dst->src[has_bias ? 5 : 4] : nullptr;
    const float* pw_bias =
        has_pw_bias ? static_cast<const float*>(dst->src[4 + int(has_bias) + int(has_mask)]->data) : nullptr;
    const auto [u0, u1] = share(B * T, ith, nth);
    if (u0 >= u1) return;
    // Kernel taps transposed to [K][D] so the channel loop reads them in order.
    const std::vector<float> w = to_f32(kw);
    std::vector<float> wt(static_cast<size_t>(k * d));
    for (int64_t c = 0; c < d; ++c)
        for (int j = 0; j < k; ++j) wt[static_cast<size_t>(j * d + c)] = w[static_cast<size_t>(c * k + j)];
    const float* bias = has_bias ? static_cast<const float*>(dst->src[4]->data) : nullptr;
    const float* scale = static_cast<const float*>(dst->src[2]->data);
    const float* shift = static_cast<const float*>(dst->src[3]->data);
    std::vector<float> g;
    for (int64_t u = u0; u < u1;) {
        const int64_t bi = u / T, t0 = u % T, t1 = std::min(T, t0 + (u1 - u));
        // Gated rows for times t0 - left .. t1 - 1 + (K - 1 - left), zero outside the sequence.
        const int64_t rows = t1 - t0 + k - 1;
        g.assign(static_cast<size_t>(rows * d), 0.0f);
        const float* pb = static_cast<const float*>(p->data) + bi * T * 2 * d;
        for (int64_t r = 0; r < rows; ++r) {
            const int64_t t = t0 - left + r;
            if (t < 0 || t >= T) continue;
            const float m = mask ? static_cast<const float*>(mask->data)[(mask->ne[2] > 1 ? bi * T : 0) + t] : 1.0f;
            glu_row(pb + t * 2 * d, pb + t * 2 * d + d, pw_bias, m, mask != nullptr, d, &g[static_cast<size_t>(r * d)]);
        }
        float* out = static_cast<float*>(dst->data) + (bi * T + t0) * d;
        for (int64_t t = t0; t < t1; ++t, out += d)
            depthwise_swish_row(&g[static_cast<size_t>((t - t0) * d)], wt.data(), k, d, bias, scale, shift, out);
        u += t1 - t0;
    }
}

// Position term -----------------------------------------------------------------------------

#if FC_HAS_F16C
__attribute__((target("avx,f16c"))) void to_f16_f16c(const float* x, ggml_fp16_t* y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    if (i < n) ggml_fp32_to_fp16_row(x + i, y + i, n - i);
}
#endif

void to_f16(const float* x, ggml_fp16_t* y, int64_t n) {
#if FC_HAS_F16C
    // clang's __builtin_cpu_supports has no "f16c", so that bit comes from cpuid directly.
    static const bool f16c = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0 && __builtin_cpu_supports("avx");
    }();
    if (f16c) return to_f16_f16c(x, y, n);
#endif
    ggml_fp32_to_fp16_row(x, y, n);
}

// src holds the value of key lo.
FC_KERNEL void position_row(const float* src, const float* mask, const float* bias, float scale, int64_t lo,
                            int64_t hi, int64_t n, float* out) {
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < lo; ++j) out[j] = neg_inf;
    for (int64_t j = lo; j < hi; ++j) {
        float v = src[j - lo];
        if (mask) v += mask[j];
        if (bias) v += bias[j];
        out[j] = v * scale;
    }
    for (int64_t j = hi; j < n; ++j) out[j] = neg_inf;
}

// An additive term [n, T_q or 1, 1, B or 1]: its row for query i of batch entry b.
const float* term_row(const ggml_tensor* t, int64_t i, int64_t b) {
    if (!t) return nullptr;
    const int64_t n = t->ne[0];
    return static_cast<const float*>(t->data) + (t->ne[3] > 1 ? b * t->ne[1] * n : 0) + (t->ne[1] > 1 ? i * n : 0);
}

// src: bd[, mask][, bias]; params: offset, has_mask, has_bias, scale bits.
void position_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* bd = dst->src[0];
    const int64_t off = param(dst, 0);
    const bool has_mask = param(dst, 1) != 0, has_bias = param(dst, 2) != 0;
    const float scale = param_f32(dst, 3);
    const ggml_tensor* mask = has_mask ? dst->src[1] : nullptr;
    const ggml_tensor* bias = has_bias ? dst->src[has_mask ? 2 : 1] : nullptr;
    const int64_t P = bd->ne[0], n = dst->ne[0], tq = dst->ne[1], H = dst->ne[2];
    const bool f16 = dst->type == GGML_TYPE_F16;
    std::vector<float> row(f16 ? static_cast<size_t>(n) : 0);
    const auto [u0, u1] = share(tq * H * dst->ne[3], ith, nth);
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t i = u % tq, bi = u / (tq * H);
        // Key j reads table row off + j - i; rows outside [0, P) are outside the window.
        const int64_t lo = std::clamp<int64_t>(i - off, 0, n), hi = std::clamp<int64_t>(P - off + i, lo, n);
        const float* src = hi > lo ? static_cast<const float*>(bd->data) + u * P + (off + lo - i) : nullptr;
        float* out = f16 ? row.data() : static_cast<float*>(dst->data) + u * n;
        position_row(src, term_row(mask, i, bi), term_row(bias, i, bi), scale, lo, hi, n, out);
        if (f16) to_f16(row.data(), static_cast<ggml_fp16_t*>(dst->data) + u * n, n);
    }
}

// Position scores straight from the positional projection ----------------------------------

constexpr int k_block_q = 4;  // queries per block
constexpr int k_block_j = 32; // keys per inner step: two 16-lane vectors

// GCC's generic vectors: one AVX-512 register, two AVX2 ones or four SSE ones per value.
typedef float vec16 __attribute__((vector_size(64)));
inline vec16 load16(const float* p) {
    vec16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// acc[q][j] = Σ_d qs[q][d] · rows[q][d * stride + j] for j < n (n padded to k_block_j; rows are
// padded so the reads stay inside). Each query keeps its own accumulators.
FC_KERNEL void shifted_products(const float* const* rows, const float* const* qs, int64_t hd, int64_t stride,
                                int64_t n, int64_t n_pad, float* acc) {
    const float *q0 = qs[0], *q1 = qs[1], *q2 = qs[2], *q3 = qs[3];
    for (int64_t jb = 0; jb < n; jb += k_block_j) {
        const float *r0 = rows[0] + jb, *r1 = rows[1] + jb, *r2 = rows[2] + jb, *r3 = rows[3] + jb;
        vec16 a0 = {}, b0 = {}, a1 = {}, b1 = {}, a2 = {}, b2 = {}, a3 = {}, b3 = {};
        for (int64_t d = 0; d < hd; ++d) {
            const int64_t o = d * stride;
            a0 += q0[d] * load16(r0 + o);
            b0 += q0[d] * load16(r0 + o + 16);
            a1 += q1[d] * load16(r1 + o);
            b1 += q1[d] * load16(r1 + o + 16);
            a2 += q2[d] * load16(r2 + o);
            b2 += q2[d] * load16(r2 + o + 16);
            a3 += q3[d] * load16(r3 + o);
            b3 += q3[d] * load16(r3 + o + 16);
        }
        const vec16 out[k_block_q][2] = {{a0, b0}, {a1, b1}, {a2, b2}, {a3, b3}};
        for (int q = 0; q < k_block_q; ++q) std::memcpy(acc + q * n_pad + jb, out[q], sizeof out[q]);
    }
}

// src: pos [hd, P, H, 1] (any strides), qv [hd, T_q, H, B] (rows contiguous)[, mask][, bias]; params: offset,
// has_mask, has_bias, scale bits, lp, rp. Each thread copies a head's table rows first,
// [hd][lp + P + rp] with zeros around, so key j of query i reads lp + offset + j - i.
void position_scores_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* pos = dst->src[0];
    const ggml_tensor* qv = dst->src[1];
    const int64_t off = param(dst, 0);
    const bool has_mask = param(dst, 1) != 0, has_bias = param(dst, 2) != 0;
    const float scale = param_f32(dst, 3);
    const int64_t lp = param(dst, 4), rp = param(dst, 5);
    const ggml_tensor* mask = has_mask ? dst->src[2] : nullptr;
    const ggml_tensor* bias = has_bias ? dst->src[has_mask ? 3 : 2] : nullptr;
    const int64_t n = dst->ne[0], tq = dst->ne[1], H = dst->ne[2], hd = qv->ne[0], P = pos->ne[1];
    const int64_t stride = lp + P + rp;
    const int64_t n_pad = (n + k_block_j - 1) / k_block_j * k_block_j;
    const int64_t blocks = (tq + k_block_q - 1) / k_block_q;
    const auto [u0, u1] = share(blocks * H * dst->ne[3], ith, nth);
    if (u0 >= u1) return;
    const bool f16 = dst->type == GGML_TYPE_F16;
    std::vector<float> acc(static_cast<size_t>(k_block_q * n_pad)), row(f16 ? static_cast<size_t>(n) : 0);
    std::vector<float> table(static_cast<size_t>(hd * stride), 0.0f);
    int64_t table_head = -1;
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t blk = u % blocks, h = (u / blocks) % H, bi = u / (blocks * H);
        if (h != table_head) {
            const char* base = static_cast<const char*>(pos->data) + h * pos->nb[2];
            for (int64_t d = 0; d < hd; ++d)
                for (int64_t r = 0; r < P; ++r)
                    table[static_cast<size_t>(d * stride + lp + r)] =
                        *reinterpret_cast<const float*>(base + d * pos->nb[0] + r * pos->nb[1]);
            table_head = h;
        }
        const int64_t i0 = blk * k_block_q, nq = std::min<int64_t>(k_block_q, tq - i0);
        const float* rows[k_block_q];
        const float* qs[k_block_q];
        for (int q = 0; q < k_block_q; ++q) {
            const int64_t i = i0 + std::min<int64_t>(q, nq - 1);
            rows[q] = table.data() + (lp + off - i);
            qs[q] = reinterpret_cast<const float*>(static_cast<const char*>(qv->data) + bi * qv->nb[3] +
                                                   h * qv->nb[2] + i * qv->nb[1]);
        }
        shifted_products(rows, qs, hd, stride, n, n_pad, acc.data());
        for (int64_t q = 0; q < nq; ++q) {
            const int64_t i = i0 + q;
            const int64_t lo = std::clamp<int64_t>(i - off, 0, n), hi = std::clamp<int64_t>(P - off + i, lo, n);
            const int64_t r = (bi * H + h) * tq + i;
            float* out = f16 ? row.data() : static_cast<float*>(dst->data) + r * n;
            position_row(acc.data() + q * n_pad + lo, term_row(mask, i, bi), term_row(bias, i, bi), scale, lo, hi, n,
                         out);
            if (f16) to_f16(row.data(), static_cast<ggml_fp16_t*>(dst->data) + r * n, n);
        }
    }
}

// Feed-forward half-steps ---------------------------------------------------------------------

FC_KERNEL void bias_swish_row(const float* y, const float* b, int64_t n, float* out) {
    for (int64_t c = 0; c < n; ++c) {
        const float v = b ? y[c] + b[c] : y[c];
        out[c] = v / (1.0f + exp_approx(-v));
    }
}

// (y + b) * 0.5 is exact, so the sum has the bits of ggml's add, scale and add.
FC_KERNEL void half_residual_row(const float* x, const float* y, const float* b, int64_t n, float* out) {
    for (int64_t c = 0; c < n; ++c) {
        const float h = (b ? y[c] + b[c] : y[c]) * 0.5f;
        out[c] = x[c] + h;
    }
}

// src: y[, b]; params: has_bias.
void bias_swish_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* y = dst->src[0];
    const float* b = param(dst, 0) != 0 ? static_cast<const float*>(dst->src[1]->data) : nullptr;
    const int64_t n = dst->ne[0];
    const auto [r0, r1] = share(ggml_nrows(dst), ith, nth);
    for (int64_t r = r0; r < r1; ++r)
        bias_swish_row(static_cast<const float*>(y->data) + r * n, b, n, static_cast<float*>(dst->data) + r * n);
}

// src: x, y[, b]; params: has_bias.
void half_residual_op(ggml_tensor* dst, int ith, int nth, void*) {
    const float* x = static_cast<const float*>(dst->src[0]->data);
    const float* y = static_cast<const float*>(dst->src[1]->data);
    const float* b = param(dst, 0) != 0 ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const int64_t n = dst->ne[0];
    const auto [r0, r1] = share(ggml_nrows(dst), ith, nth);
    for (int64_t r = r0; r < r1; ++r)
        half_residual_row(x + r * n, y + r * n, b, n, static_cast<float*>(dst->data) + r * n);
}

bool plain_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }

bool is_additive_term(const ggml_tensor* t, int64_t n, int64_t tq, int64_t batch) {
    return !t || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[0] == n &&
                  (t->ne[1] == tq || t->ne[1] == 1) && t->ne[2] == 1 && (t->ne[3] == batch || t->ne[3] == 1));
}

} // namespace

ggml_tensor* fused_conv0_relu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int pad) {
    return stride2_node(ctx, w, b, x, pad, false);
}

ggml_tensor* fused_depthwise_s2(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int pad) {
    return stride2_node(ctx, w, b, x, pad, true);
}

ggml_tensor* fused_conv0_relu_depthwise_s2(ggml_context* ctx, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* x,
                                           ggml_tensor* w1, ggml_tensor* b1, int pad) {
    // The two nodes' checks, on the first one's output shape.
    ggml_tensor* first = stride2_node(ctx, w0, b0, x, pad, false);
    if (!first) return nullptr;
    const int64_t C = first->ne[0], ow1 = first->ne[1], oh1 = first->ne[2];
    if (!is_weight(w1) || w1->ne[0] != 3 || w1->ne[1] != 3 || w1->ne[2] != 1 || w1->ne[3] != C) return nullptr;
    if (b1 && !is_f32_vector(b1, C)) return nullptr;
    if (ow1 + 2 * pad < 3 || oh1 + 2 * pad < 3 || ow1 > INT32_MAX || oh1 > INT32_MAX) return nullptr;
    const int64_t ow = (ow1 + 2 * pad - 3) / 2 + 1, oh = (oh1 + 2 * pad - 3) / 2 + 1;
    ggml_tensor* args[5] = {x, w0, w1, nullptr, nullptr};
    int n = 3;
    if (b0) args[n++] = b0;
    if (b1) args[n++] = b1;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, C, ow, oh, x->ne[3], args, n, caught_op<conv0_depthwise_op>,
                                    GGML_N_TASKS_MAX, nullptr);
    set_params(y, {pad, b0 ? 1 : 0, b1 ? 1 : 0, static_cast<int32_t>(ow1), static_cast<int32_t>(oh1)});
    return y;
}

ggml_tensor* fused_glu_depthwise_swish(ggml_context* ctx, ggml_tensor* p, const ConvModuleTail& tail) {
    if (p->type != GGML_TYPE_F32 || !ggml_is_contiguous(p) || p->ne[0] % 2 != 0 || p->ne[3] != 1) return nullptr;
    const int64_t d = p->ne[0] / 2, T = p->ne[1], B = p->ne[2];
    const ggml_tensor* kw = tail.dw_w;
    if (!is_weight(kw) || kw->ne[1] != 1 || kw->ne[2] != d || kw->ne[3] != 1) return nullptr;
    const int64_t k = kw->ne[0];
    if (tail.left < 0 || tail.left > k - 1 || !is_f32_vector(tail.scale, d) || !is_f32_vector(tail.shift, d))
        return nullptr;
    if (tail.dw_b && !is_f32_vector(tail.dw_b, d)) return nullptr;
    if (tail.pw_b && !is_f32_vector(tail.pw_b, 2 * d)) return nullptr;
    if (tail.mask && (tail.mask->type != GGML_TYPE_F32 || !ggml_is_contiguous(tail.mask) || tail.mask->ne[0] != T ||
                      tail.mask->ne[1] != 1 || (tail.mask->ne[2] != B && tail.mask->ne[2] != 1) ||
                      tail.mask->ne[3] != 1))
        return nullptr;
    ggml_tensor* args[7] = {p, tail.dw_w, tail.scale, tail.shift, nullptr, nullptr, nullptr};
    int n = 4;
    if (tail.dw_b) args[n++] = tail.dw_b;
    if (tail.mask) args[n++] = tail.mask;
    if (tail.pw_b) args[n++] = tail.pw_b;
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, d, T, B, 1, args, n, caught_op<conv_module_op>, GGML_N_TASKS_MAX, nullptr);
    set_params(y, {tail.left, tail.dw_b ? 1 : 0, tail.mask ? 1 : 0, tail.pw_b ? 1 : 0});
    return y;
}

ggml_tensor* fused_position_term(ggml_context* ctx, ggml_tensor* bd, const PositionTerm& term) {
    if (bd->type != GGML_TYPE_F32 || !ggml_is_contiguous(bd) || term.n_keys <= 0 || term.offset < 0) return nullptr;
    if (term.type != GGML_TYPE_F32 && term.type != GGML_TYPE_F16) return nullptr;
    const int64_t n = term.n_keys, tq = bd->ne[1];
    if (term.offset > INT32_MAX) return nullptr;
    if (!is_additive_term(term.mask, n, tq, bd->ne[3]) || !is_additive_term(term.bias, n, tq, bd->ne[3]))
        return nullptr;
    ggml_tensor* args[3] = {bd, nullptr, nullptr};
    int k = 1;
    if (term.mask) args[k++] = term.mask;
    if (term.bias) args[k++] = term.bias;
    ggml_tensor* y =
        ggml_custom_4d(ctx, term.type, n, tq, bd->ne[2], bd->ne[3], args, k, caught_op<position_op>, GGML_N_TASKS_MAX, nullptr);
    set_params(y, {static_cast<int32_t>(term.offset), term.mask ? 1 : 0, term.bias ? 1 : 0, bits_of(term.scale)});
    return y;
}

ggml_tensor* fused_position_scores(ggml_context* ctx, ggml_tensor* pos, ggml_tensor* qv, const PositionTerm& term) {
    if (pos->type != GGML_TYPE_F32 || qv->type != GGML_TYPE_F32 || qv->nb[0] != sizeof(float)) return nullptr;
    const int64_t hd = qv->ne[0], tq = qv->ne[1], H = qv->ne[2], B = qv->ne[3], P = pos->ne[1], n = term.n_keys;
    if (pos->ne[0] != hd || pos->ne[2] != H || pos->ne[3] != 1 || n <= 0 || term.offset < 0) return nullptr;
    if (term.type != GGML_TYPE_F32 && term.type != GGML_TYPE_F16) return nullptr;
    if (!is_additive_term(term.mask, n, tq, B) || !is_additive_term(term.bias, n, tq, B)) return nullptr;
    // Key j of query i reads table row offset + j - i, from offset - (T_q - 1) to offset + n - 1
    // (plus a partial inner step): the node's copy of the table has zeros around it.
    const int64_t n_pad = (n + k_block_j - 1) / k_block_j * k_block_j;
    const int64_t lp = std::max<int64_t>(0, tq - 1 - term.offset);
    const int64_t rp = std::max<int64_t>(0, term.offset + n_pad - P);
    if (term.offset > INT32_MAX || lp > INT32_MAX || rp > INT32_MAX) return nullptr;
    ggml_tensor* args[4] = {pos, qv, nullptr, nullptr};
    int k = 2;
    if (term.mask) args[k++] = term.mask;
    if (term.bias) args[k++] = term.bias;
    ggml_tensor* y =
        ggml_custom_4d(ctx, term.type, n, tq, H, B, args, k, caught_op<position_scores_op>, GGML_N_TASKS_MAX, nullptr);
    set_params(y, {static_cast<int32_t>(term.offset), term.mask ? 1 : 0, term.bias ? 1 : 0, bits_of(term.scale),
                   static_cast<int32_t>(lp), static_cast<int32_t>(rp)});
    return y;
}

ggml_tensor* fused_bias_swish(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b) {
    if (!plain_f32(y) || (b && !is_f32_vector(b, y->ne[0]))) return nullptr;
    ggml_tensor* args[2] = {y, b};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, b ? 2 : 1,
                                      caught_op<bias_swish_op>, GGML_N_TASKS_MAX, nullptr);
    set_params(out, {b ? 1 : 0});
    return out;
}

ggml_tensor* fused_half_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* b) {
    if (!plain_f32(x) || !plain_f32(y) || !ggml_are_same_shape(x, y) || (b && !is_f32_vector(b, y->ne[0])))
        return nullptr;
    ggml_tensor* args[3] = {x, y, b};
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, b ? 3 : 2,
                                      caught_op<half_residual_op>, GGML_N_TASKS_MAX, nullptr);
    set_params(out, {b ? 1 : 0});
    return out;
}

} // namespace transcribe::conformer
