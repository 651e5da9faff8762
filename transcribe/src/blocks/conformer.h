#pragma once
// One conformer block: half-step feed-forward, relative-position self-attention, convolution
// module, second half-step feed-forward, final norm. Full, cached (streaming) and windowed
// attention; with flash attention the position term travels in the mask.
#include <cstdint>

#include "blocks/conv.h"
#include "ggml.h"

namespace transcribe::conformer {

// Tensors of one block (D = d_model, K = conv_kernel); biases and optional norms may be null.
struct BlockView {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr; // [D, D_ff]
    ggml_tensor *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr; // [D_ff, D]
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *linear_q_w = nullptr, *linear_q_b = nullptr;
    ggml_tensor *linear_k_w = nullptr, *linear_k_b = nullptr;
    ggml_tensor *linear_v_w = nullptr, *linear_v_b = nullptr;
    ggml_tensor *linear_out_w = nullptr, *linear_out_b = nullptr;
    ggml_tensor* linear_pos_w = nullptr;                      // [D, D], no bias
    ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr; // [head_dim, n_head]
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pointwise1_w = nullptr, *pointwise1_b = nullptr; // [1, D, 2D]
    ggml_tensor *depthwise_w = nullptr, *depthwise_b = nullptr;   // [K, 1, D]
    ggml_tensor *pointwise2_w = nullptr, *pointwise2_b = nullptr; // [1, D, D]
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;         // folded batch norm
    ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;       // conv_norm 1
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr;
    ggml_tensor *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

// K/V element type handed to flash attention.
enum FlashKvType : int32_t {
    kFlashKvF32 = 0, // no conversion
    kFlashKvF16 = 1,
    kFlashKvF16UnlessF32 = 43, // F16 unless linear_k_w is F32
};

struct BlockParams {
    int32_t d_model = 0;
    int32_t n_head = 0;
    int32_t conv_kernel = 0;
    int32_t flash_kv_type = kFlashKvF16UnlessF32;
    bool flash = false;
    ConvPolicy conv;
    int32_t att_left = -1, att_right = -1; // -1 = unlimited
    int32_t att_style = 0;                 // 1 = limited context comes as att_mask
    int32_t chunk = 0;                     // > 0: windowed chunk attention
    int32_t chunk_pad = 0;
    int32_t window = 0;
    ggml_tensor* att_mask = nullptr;
    ggml_tensor* att_bias = nullptr;
    int32_t conv_left = -1, conv_right = -1;
    ggml_tensor* conv_mask = nullptr;
    int32_t conv_norm = 0;            // 1 = layer norm, else folded batch norm
    ggml_tensor* att_cache = nullptr; // [D, L_a, B]
    ggml_tensor* att_cache_out = nullptr;
    ggml_tensor* conv_cache = nullptr; // [L_c, D, B]
    ggml_tensor* conv_cache_out = nullptr;
    int32_t aux = 0;                // carried for the streaming caller
    ggml_tensor* k_cache = nullptr; // [D, L_k, B]
    ggml_tensor* v_cache = nullptr;
    ggml_tensor* k_cache_out = nullptr;
    ggml_tensor* v_cache_out = nullptr;
    ggml_tensor* pos_proj = nullptr; // [head_dim, P, n_head, 1]
    ggml_cgraph* graph = nullptr;    // receives the cache-update copies
};

struct BlockObserver {
    void (*callback)(void* user, const char* stage, ggml_tensor* t) = nullptr;
    void* user = nullptr;
};

// x [D, T, B], pos_emb [D, P] -> [D, T, B]; null when the attention geometry is invalid.
ggml_tensor* build_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                                   const BlockParams& params, const BlockObserver* observer);

// x + 0.5 * (w2 . SiLU(w1 . LN(x) + b1) + b2).
ggml_tensor* macaron_ff_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                 ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// Convolution module on a normalised input [D, T, B] -> [D, T, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params);

// Relative-position multi-head attention -> [D, T_q, B], or null (message on standard error).
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                          const BlockParams& params, ggml_tensor* q_src, ggml_tensor* k, ggml_tensor* v);

// The same attention before its output projection: the heads side by side, [D, T_q, B].
ggml_tensor* rel_pos_mhsa_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const BlockView& view,
                                const BlockParams& params, ggml_tensor* q_src, ggml_tensor* k, ggml_tensor* v);

// The classic relative shift of t [A, Bq, ...].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* t);

} // namespace transcribe::conformer
