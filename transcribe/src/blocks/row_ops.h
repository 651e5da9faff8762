#pragma once
// Graph nodes that do in one pass over a tensor what ggml does in two or three: layer norm with
// its scale and shift, a bias and a residual added together, and convolution patches cut straight
// from a channels-first sequence. Each runs on the graph's own threads with every row done whole
// by one thread, so the thread count never changes a value. Inputs a node does not take (other
// types, strided layouts, other shapes) get ggml's own operations, with the same results.
#include <cstdint>

#include "ggml.h"

namespace transcribe::blocks {

// (x - mean) / sqrt(var + eps) * w + b over each row of x (b may be null): one node for a
// contiguous F32 x with contiguous F32 w and b of ne0 values each; ggml_norm, ggml_mul and
// ggml_add otherwise. Mean and variance are summed in double.
ggml_tensor* layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);

// residual + (y + b), b one row of ne0 values added to every row of y: the same bits as
// ggml_add(residual, ggml_add(y, b)). One node for contiguous F32 tensors of the same shape; a
// null b gives residual + y.
ggml_tensor* add_bias_residual(ggml_context* ctx, ggml_tensor* residual, ggml_tensor* y, ggml_tensor* b);

// The patches of a 1-D convolution (kernel width k, stride, zero padding, dilation 1) taken from
// x [C, T] laid out channels first: [C * k, T_out] in `type` (F32 or F16), the same values as
// ggml_im2col over the transposed sequence, without transposing it first.
ggml_tensor* channels_first_patches(ggml_context* ctx, ggml_tensor* x, int k, int stride, int padding,
                                    ggml_type type);

// The rows [begin, end) that thread ith of nth takes from n rows: contiguous shares.
void thread_rows(int64_t n, int ith, int nth, int64_t& begin, int64_t& end);

} // namespace transcribe::blocks
