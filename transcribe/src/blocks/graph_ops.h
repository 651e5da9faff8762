#pragma once
// Small graph idioms every block builder uses.
#include "blocks/matmul.h"
#include "ggml.h"

namespace transcribe::blocks {

// F16 weights lose too much when products accumulate in half precision.
inline ggml_tensor* mul_mat_acc(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    return product(ctx, w, x, w->type == GGML_TYPE_F16);
}

// w . x, plus the bias when there is one (no precision request).
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    ggml_tensor* y = product(ctx, w, x);
    return b ? ggml_add(ctx, y, b) : y;
}

// t as a graph input named `name`.
inline ggml_tensor* named_input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

inline ggml_tensor* perm_cont(ggml_context* ctx, ggml_tensor* t, int a0, int a1, int a2, int a3) {
    return ggml_cont(ctx, ggml_permute(ctx, t, a0, a1, a2, a3));
}

} // namespace transcribe::blocks
