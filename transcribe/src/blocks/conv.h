#pragma once
// Convolution helpers shared by the conformer-style encoders. Each adds nodes to a graph
// under construction; the variants compute the same convolution in different ways so a
// family can pick the fastest one per back-end.
#include "ggml.h"

namespace transcribe::conformer {

// How the convolutions of a conformer encoder are built; one byte per flag.
struct ConvPolicy {
    bool direct_pw = false;     // conv-module pointwise convolutions as plain matrix products
    bool direct_conv0 = false;  // first subsampling convolution through the direct 2-D kernel
    bool direct_dw = false;     // conv-module depthwise convolution through the direct kernel
    bool direct_dw_pre = false; // subsampling depthwise convolutions through the direct kernel
    bool pad2 = false;          // subsampling pads by 2 and zeroes the extra trailing row/column
    bool extent_masks = false;  // subsampling masks after the depthwise convolutions as well
    bool f32_pw = false;        // subsampling pointwise convolutions with F32 patches
    bool fused = false;         // fused CPU nodes of blocks/conformer_kernels.h where they apply
};

// Sets the tensor's name when there is a tensor; returns it.
ggml_tensor* named(ggml_tensor* t, const char* name);

// F16 weights lose too much when products accumulate in half precision.
ggml_tensor* mul_mat_acc(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// ggml_norm (epsilon 1e-5) times weight plus bias (bias may be null).
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// Batch norm folded at load time: x [T, C, B] * scale + shift.
ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// kernel [K, IC, OC], input [T, IC, B] -> [T_out, OC, B].
ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                         int dilation);
// The same convolution of one sequence giving channels first: kernel [K, IC, OC], input
// [T, IC] -> [OC, T_out], the layout a transformer takes, without transposing the result.
ggml_tensor* conv_1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                                    int padding, int dilation);
// 2-D convolution with F32 patches -> [W_out, H_out, OC, B].
ggml_tensor* conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                         int d0, int d1);
// Depthwise 2-D convolution, kernel [KW, KH, 1, C], input [W, H, C, B]; patches in the kernel's type.
ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                            int d0, int d1);
// Depthwise 2-D convolution through the direct kernel on an F32 kernel.
ggml_tensor* conv_2d_dw_direct_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                                   int p1, int d0, int d1);
// Depthwise 1-D convolution, kernel [K, 1, C], input [T, C, B] -> [T_out, C, B].
ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                            int dilation);

// The force variable wins over the disable variable; neither set gives the default.
bool resolve_conv_direct(const char* force_var, const char* disable_var, bool default_on);
// Pointwise convolutions as products, except on back-ends where that is known to be slower.
bool detect_direct_pw(const char* backend_name);

} // namespace transcribe::conformer
