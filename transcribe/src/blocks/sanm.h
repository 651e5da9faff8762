#pragma once
// SANM encoder blocks: self-attention with an FSMN memory branch over the values, a ReLU
// feed-forward and layer norms with epsilon 1e-12.
#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe::sanm {

struct SanmBlockView {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr; // [D_in]
    ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr;             // [D_in, 3D]: queries, keys, values
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr;   // [D, D]
    ggml_tensor* fsmn_w = nullptr;                              // [K, 1, D]
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;   // [D]
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;             // [D, D_ff]
    ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;             // [D_ff, D]
};

struct SanmBlockParams {
    int32_t n_head = 0;
    int32_t n_feat = 0; // D
    int32_t fsmn_kernel = 0;
    ggml_tensor* att_mask = nullptr;  // additive, on the scores
    ggml_tensor* fsmn_mask = nullptr; // zeroes padded frames of the values before the FSMN
    bool flash = false;
};

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// v [D, T, B] -> depthwise FSMN memory + v.
ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int k, ggml_tensor* mask);
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params);
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view);
// Blocks whose input width equals the model width.
ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params);
// The first block: it changes the width, so there is no residual around its attention.
ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params);

// T rows of d values; positions start at 1.
void build_sinusoidal_pe(std::vector<float>& out, int d, int t);

} // namespace transcribe::sanm
