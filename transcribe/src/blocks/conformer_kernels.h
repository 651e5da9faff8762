#pragma once
// Fused CPU nodes for the conformer encoders' work outside the large matrix products: the
// subsampling's first full and depthwise stride-2 convolutions, the convolution module from
// the gated linear unit to the swish, and the position term of relative-position attention.
// ggml computes each of these as a chain of whole-tensor passes (patches, copies, transposes,
// fills, element-wise ops); each node here makes one pass over its input on the graph's own
// threads. A builder returns null when its inputs do not have the form it handles (the caller
// then builds ggml's ops); every output value is computed by the same code whatever the
// thread split, so results do not depend on the thread count.
#include <cstdint>

#include "ggml.h"

namespace transcribe::conformer {

// The subsampling's convolutions produce channels last, [C, W', H', B], so that its pointwise
// convolutions are plain matrix products over the channels (no patches).
// ReLU(conv(x) + b) for a 3x3, stride-2 convolution of a one-channel input with zero padding
// `pad`: w [3, 3, 1, C] (F32 or F16), b [C] or null, x [W, H, 1, B] F32 -> [C, W', H', B].
ggml_tensor* fused_conv0_relu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int pad);

// conv(x) + b for a 3x3, stride-2 depthwise convolution with zero padding `pad`:
// w [3, 3, 1, C] (F32 or F16), b [C] or null, x [C, W, H, B] F32 -> [C, W', H', B].
ggml_tensor* fused_depthwise_s2(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int pad);

// fused_depthwise_s2(w1, b1, fused_conv0_relu(w0, b0, x, pad), pad) as one node with the same
// values, which never holds the first convolution's whole output (the largest image of the
// subsampling) in memory.
ggml_tensor* fused_conv0_relu_depthwise_s2(ggml_context* ctx, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* x,
                                           ggml_tensor* w1, ggml_tensor* b1, int pad);

// The convolution module between its two pointwise convolutions, channels first: from the
// first product p [2D, T, B] (bias added), g = p[:D] · σ(p[D:]) (times mask[t, b] when given),
// a depthwise convolution over time with `left` zeros before and K-1-left after, its bias,
// the folded batch norm (· scale + shift) and the swish -> [D, T, B].
// dw_w [K, 1, D] (F32 or F16); dw_b, scale, shift [D] F32 (dw_b may be null); mask
// [T, 1, B, 1] or [T, 1, 1, 1] F32 or null; pw_b, when given, is the first product's bias
// [2D] F32, added here instead of to p.
struct ConvModuleTail {
    ggml_tensor* dw_w = nullptr;
    ggml_tensor* dw_b = nullptr;
    ggml_tensor* scale = nullptr;
    ggml_tensor* shift = nullptr;
    ggml_tensor* mask = nullptr;
    int left = 0;
    ggml_tensor* pw_b = nullptr;
};
ggml_tensor* fused_glu_depthwise_swish(ggml_context* ctx, ggml_tensor* p, const ConvModuleTail& tail);

// The position term of relative-position attention, shifted, windowed, masked and scaled:
// from bd [P, T_q, H, B] (query i's score for table row r in bd[r, i]), out[j, i] =
// scale · (bd[offset + j - i, i] + mask[j, i] + bias[j, i]) for 0 <= offset + j - i < P and
// -inf elsewhere, as [n_keys, T_q, H, B] in `type` (F32 or F16). mask and bias are F32
// [n_keys, T_q or 1, 1, B or 1] (broadcast over the heads, and over queries and batch entries
// where their size is 1) and may be null.
struct PositionTerm {
    int64_t n_keys = 0;
    int64_t offset = 0;
    ggml_tensor* mask = nullptr;
    ggml_tensor* bias = nullptr;
    float scale = 1.0f;
    ggml_type type = GGML_TYPE_F32;
};
ggml_tensor* fused_position_term(ggml_context* ctx, ggml_tensor* bd, const PositionTerm& term);

// The same term with its scores computed in the node: bd[r, i] = Σ_d pos[d, r] · qv[d, i] per
// head, only for the rows each query reads (ggml's product of the whole table reduces its short
// dot products horizontally and runs at a fraction of the machine). pos [hd, P, H, 1] (any
// strides) and qv [hd, T_q, H, B] (rows contiguous, any other strides) F32.
ggml_tensor* fused_position_scores(ggml_context* ctx, ggml_tensor* pos, ggml_tensor* qv, const PositionTerm& term);

// The feed-forward half-step's element-wise passes. fused_bias_swish: SiLU(y + b) for a
// contiguous F32 y and b [ne0] F32 or null (the swish uses the node's own exp, about 2 ulps).
// fused_half_residual: x + 0.5 · (y + b) for contiguous F32 x and y of one shape, with the bits
// of ggml's add, scale and add.
ggml_tensor* fused_bias_swish(ggml_context* ctx, ggml_tensor* y, ggml_tensor* b);
ggml_tensor* fused_half_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* b);

} // namespace transcribe::conformer
