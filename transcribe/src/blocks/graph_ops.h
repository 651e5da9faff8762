#pragma once
// Small graph idioms every block builder uses.
#include "ggml.h"

namespace transcribe::blocks {

// F16 weights lose too much when products accumulate in half precision.
inline ggml_tensor* mul_mat_acc(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

// w . x, plus the bias when there is one (no precision request).
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

inline ggml_tensor* perm_cont(ggml_context* ctx, ggml_tensor* t, int a0, int a1, int a2, int a3) {
    return ggml_cont(ctx, ggml_permute(ctx, t, a0, a1, a2, a3));
}

} // namespace transcribe::blocks
