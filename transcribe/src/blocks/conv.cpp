/*
 * Builds graph nodes for the conformer convolutions. Each convolution is either im2col patches
 * followed by a matrix product (ggml_mul_mat, or blocks::packed_product where it applies) or
 * ggml's direct depthwise kernel, with reshapes and permutes that bring the result into the
 * documented layout. The small norm and naming helpers and the two environment-flag resolvers also
 * live here. Every function only adds nodes to ctx, so values exist only once the graph runs.
 */
#include "blocks/conv.h"

#include <cstring>

#include "blocks/graph_ops.h"
#include "api/env.h"

namespace transcribe::conformer {

namespace {

// Output length of a 1-D convolution (as ggml_im2col computes it).
int64_t conv_out_len(int64_t t, int64_t k, int stride, int padding, int dilation) {
    // Integer division truncates, e.g. t=100, k=3, stride 2, padding 1, dilation 1 gives
    // (100+2-2-1)/2+1 = 49+1 = 50.
    return (t + 2 * padding - dilation * (k - 1) - 1) / stride + 1;
}

} // namespace

ggml_tensor* named(ggml_tensor* t, const char* name) {
    if (t) ggml_set_name(t, name);
    return t;
}

ggml_tensor* mul_mat_acc(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) { return blocks::mul_mat_acc(ctx, w, x); }

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
    return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* fused_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    // Viewing scale and shift as [1, C, 1, 1] lets ggml_mul and ggml_add broadcast them over time
    // (ne0) and batch, so each channel of x [T, C, B] gets its own factor and offset.
    ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, scale->ne[0], 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, shift->ne[0], 1, 1));
}

ggml_tensor* conv_1d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                         int dilation) {
    const int64_t oc = kernel->ne[2];
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], oc);
    // The packed product (single-precision patches) for a single sequence and for a batch alike,
    // or for neither, so a sequence gets the same bits alone and in a batch; else patches take
    // the kernel's type: F16 kernels give F16 patches, F32 kernels stay F32.
    const int64_t t_out = conv_out_len(input->ne[0], kernel->ne[0], stride, padding, dilation);
    const bool packed = blocks::packed_product_takes(k2, t_out) && oc >= blocks::k_packed_product_min_rows;
    ggml_tensor* cols =
        ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, packed ? GGML_TYPE_F32 : kernel->type);
    const int64_t kw = cols->ne[0], batch = cols->ne[2];
    ggml_tensor* y;
    // With one sequence the patches go first, so the product comes out as [T_out, OC], already the
    // output layout, and no permute is needed; the batched path gives [OC, T_out*B] and must
    // transpose.
    if (batch == 1) {
        ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, kw, t_out);
        if (packed) {
            // Here the kernel is the second operand of the packed product, and it is cast to F32
            // when it is not F32 already.
            y = blocks::packed_product(ctx, c2, kernel->type == GGML_TYPE_F32 ? k2 : ggml_cast(ctx, k2, GGML_TYPE_F32));
        } else {
            y = ggml_mul_mat(ctx, c2, k2); // [T_out, OC]
            // Makes an F16 kernel's product accumulate in single precision.
            if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        }
        return ggml_reshape_3d(ctx, y, t_out, oc, 1);
    }
    ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, kw, t_out * batch);
    if (packed) {
        y = blocks::packed_product(ctx, k2, c2);
    } else {
        y = ggml_mul_mat(ctx, k2, c2); // [OC, T_out*B]
        if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    y = ggml_reshape_3d(ctx, y, oc, t_out, batch);
    // Swapping ne0 and ne1 turns [OC, T_out, B] into [T_out, OC, B]; ggml_cont writes the
    // transposed copy.
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor* conv_1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride,
                                    int padding, int dilation) {
    ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    // Single-precision patches for the packed product (it keeps them so for F16 kernels too);
    // patches in the kernel's type for ggml's product.
    const int64_t t_out = conv_out_len(input->ne[0], kernel->ne[0], stride, padding, dilation);
    if (blocks::packed_product_takes(k2, t_out)) {
        ggml_tensor* cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);
        // The reshape keeps only im2col's first two dimensions, so just one sequence is convolved.
        return blocks::packed_product(ctx, k2, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1])); // [OC, T_out]
    }
    ggml_tensor* cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    ggml_tensor* y = ggml_mul_mat(ctx, k2, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1])); // [OC, T_out]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return y;
}

ggml_tensor* conv_2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                         int d0, int d1) {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    // [IC*KH*KW, OW, OH, N]; the kernel must match the patches' type for the product.
    ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    // Patches [IC*KH*KW, OW*OH*N] against the kernel as [KW*KH*IC, OC] give [OW*OH*N, OC]; the
    // permute then swaps the last two dimensions to reach [OW, OH, OC, N].
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]),
                                  ggml_reshape_2d(ctx, k, k->ne[0] * k->ne[1] * k->ne[2], k->ne[3]));
    y = ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]); // [OW, OH, N, OC]
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor* conv_2d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                            int d0, int d1) {
    // Folding channels into the batch makes each channel its own one-channel image, so im2col
    // yields per-channel patches that the batched product pairs with that channel's kernel,
    // broadcasting the kernel over B.
    ggml_tensor* ka = ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, kernel->ne[2] * kernel->ne[3]);
    ggml_tensor* in =
        ggml_reshape_4d(ctx, ggml_cont(ctx, input), input->ne[0], input->ne[1], 1, input->ne[2] * input->ne[3]);
    ggml_tensor* cols = ggml_im2col(ctx, ka, in, s0, s1, p0, p1, d0, d1, true, kernel->type); // [KH*KW, OW, OH, C*N]
    ggml_tensor* cb = ggml_reshape_4d(ctx, cols, cols->ne[0], cols->ne[2] * cols->ne[1], input->ne[2], input->ne[3]);
    ggml_tensor* kb = ggml_reshape_4d(ctx, ka, ka->ne[0] * ka->ne[1], 1, ka->ne[3], 1); // [KH*KW, 1, C, 1]
    ggml_tensor* y = ggml_mul_mat(ctx, kb, cb);                                         // [1, OW*OH, C, N]
    return ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], input->ne[2], input->ne[3]);
}

ggml_tensor* conv_2d_dw_direct_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                                   int p1, int d0, int d1) {
    ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, k, input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* conv_1d_dw_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int stride, int padding,
                            int dilation) {
    const int64_t t = input->ne[0], c = input->ne[1], b = input->ne[2];
    // The input is made contiguous because the reshape needs it; the [T, 1, C, B] view puts the
    // channels where im2col and the direct kernel expect them.
    ggml_tensor* in4 = ggml_reshape_4d(ctx, ggml_cont(ctx, input), t, 1, c, b);
    if (b < 2) {
        // For a single sequence the channels fill the 1-D im2col's batch dimension, so the batched
        // product applies each channel's own kernel row to its own patches.
        ggml_tensor* cols = ggml_im2col(ctx, kernel, in4, stride, 0, padding, 0, dilation, 0, false, kernel->type);
        ggml_tensor* y = ggml_mul_mat(ctx, cols, kernel); // [T_out, 1, C]
        return ggml_reshape_3d(ctx, y, y->ne[0], c, 1);
    }
    ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kernel->ne[0], 1, 1, c);
    // A height-1 image with vertical stride 1, padding 0 and dilation 1 keeps height 1, turning
    // the 2-D direct kernel into a 1-D one.
    ggml_tensor* y = conv_2d_dw_direct_f32(ctx, k4, in4, stride, 1, padding, 0, dilation, 1); // [T_out, 1, C, B]
    return ggml_reshape_3d(ctx, y, y->ne[0], c, b);
}

bool resolve_conv_direct(const char* force_var, const char* disable_var, bool default_on) {
    // The force flag is checked first, so setting both variables gives true; a null name skips its
    // check.
    if (force_var && env::flag(force_var)) return true;
    if (disable_var && env::flag(disable_var)) return false;
    return default_on;
}

bool detect_direct_pw(const char* backend_name) {
    if (env::flag("TRANSCRIBE_CONV_DIRECT_PW")) return true;
    // A null back-end name counts as not Vulkan, and the force flag above still wins over Vulkan.
    if (backend_name && std::strstr(backend_name, "Vulkan")) return false;
    return !env::flag("TRANSCRIBE_CONV_NO_DIRECT_PW");
}

} // namespace transcribe::conformer
