#pragma once
// The 8x convolutional subsampling stack in front of the FastConformer encoders.
#include "blocks/conv.h"
#include "ggml.h"

namespace transcribe::conformer {

// Tensors of the stack (3x3 kernels, C channels); every bias may be null.
struct PreEncodeView {
    ggml_tensor* conv0_w = nullptr; // [3, 3, 1, C]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr; // depthwise [3, 3, 1, C]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv3_w = nullptr; // pointwise [1, 1, C, C]
    ggml_tensor* conv3_b = nullptr;
    ggml_tensor* conv5_w = nullptr;
    ggml_tensor* conv5_b = nullptr;
    ggml_tensor* conv6_w = nullptr;
    ggml_tensor* conv6_b = nullptr;
    ggml_tensor* out_w = nullptr; // [F'*C, d_model]
    ggml_tensor* out_b = nullptr;
};

// Per-stage frame masks [1, T_s, 1, B] that build_pre_encode creates as graph inputs; the
// family uploads 1 inside each utterance and 0 beyond.
struct PreEncodeValidMasks {
    ggml_tensor* valid_s1 = nullptr;
    ggml_tensor* valid_s2 = nullptr;
    ggml_tensor* valid_s3 = nullptr;
    ggml_tensor* extent_s2 = nullptr;
    ggml_tensor* extent_s3 = nullptr;
};

// mel [T, F, 1, B] -> [d_model, T', B], or null when out_w does not fit the stack's output.
ggml_tensor* build_pre_encode(ggml_context* ctx, const PreEncodeView& view, ggml_tensor* mel, const ConvPolicy& policy,
                              const char* prefix, const char* label, PreEncodeValidMasks* masks);

} // namespace transcribe::conformer
