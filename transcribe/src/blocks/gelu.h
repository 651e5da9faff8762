#pragma once
// The exact (erf) GELU, x/2 · (1 + erf(x/√2)), vectorised (our own double-precision kernel on
// AVX-512, SLEEF's erfc elsewhere) and split over the graph's threads. ggml's own exact GELU calls the scalar erff per element, which costs a transformer
// encoder as much as a tenth of its time.
#include <cstdint>

#include "ggml.h"

namespace transcribe::blocks {

// The exact GELU of x as a graph node: our vectorised kernel for a contiguous F32 tensor,
// ggml_gelu_erf for anything else. Same shape and type as x.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);

// GELU(x + b) + post, b one row of ne0 values added to every row of x, post (may be null) of x's
// shape: the same bits as gelu_erf(ggml_add(x, b)) followed by ggml_add(·, post), in one node
// for contiguous F32 tensors (those nodes otherwise; a null b adds no bias).
ggml_tensor* bias_gelu_erf(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, ggml_tensor* post = nullptr);

// y[i] = GELU(x[i]) for n values (x and y may be the same array). Each value's result does not
// depend on n or on its position, so any split of a tensor over threads gives the same output.
void gelu_erf_values(const float* x, float* y, int64_t n);

} // namespace transcribe::blocks
