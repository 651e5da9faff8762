#pragma once
// The large matrix products of the encoders on the CPU: weight panels packed per thread and a
// register-blocked AVX-512 kernel, run on the graph's own threads as a custom node. Activations
// stay in single precision (ggml rounds them to half precision for F16 weights), and every value
// is the same chain of multiply-adds over k whatever the number of rows or threads, so a batch
// and the same inputs one at a time give the same bits.
#include <cstdint>

#include "ggml.h"

namespace transcribe::blocks {

// Fewer rows than this go to ggml's product: a decode step reads each weight once, which packing
// would only make dearer.
constexpr int64_t k_packed_product_min_rows = 32;

// Whether packed_product takes w · x: an AVX-512 processor; F32 or F16 weights in host memory
// (weights on another device keep the product there) whose rows are contiguous, as are x's F32
// rows (rows and batches may be strided, as in permuted views); x's batch a multiple of w's;
// at least k_packed_product_min_rows rows of x per matrix.
bool packed_product_applies(const ggml_tensor* w, const ggml_tensor* x);
// The same for the weights and a contiguous F32 x of that many rows per matrix, before x exists.
bool packed_product_takes(const ggml_tensor* w, int64_t rows);

// w [K, N, B2w, B3w] · x [K, M, B2, B3] -> y [N, M, B2, B3] F32 (contiguous), as ggml_mul_mat;
// only where packed_product_applies.
ggml_tensor* packed_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// ggml_mul_mat(ctx, w, x), through packed_product where it applies. With f32_precision, ggml's
// product is asked for single-precision accumulation (the packed product always has it).
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, bool f32_precision = false);

// ggml_mul_mat(ctx, a, b) of two tensors the graph computes, through packed_product where it
// applies and `weight`, one of the same graph's weights, is in host memory: where a computed
// tensor will live is not known while the graph is built, the weights say where it runs.
ggml_tensor* product_beside(ggml_context* ctx, const ggml_tensor* weight, ggml_tensor* a, ggml_tensor* b);

} // namespace transcribe::blocks
