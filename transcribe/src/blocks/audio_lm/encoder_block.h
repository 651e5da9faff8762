#pragma once
// The pre-norm Transformer block of the audio-language families' audio encoders: layer norms
// with bias, biased projections (a missing bias is skipped), full attention, GELU feed-forward.
#include <cstdint>
#include <vector>

#include "blocks/audio_lm/tensor_binder.h"
#include "ggml.h"

namespace transcribe::audio_lm {

struct EncBlock {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// "enc.blocks.%d.*" of width `d_model` and feed-forward width `ffn_dim`; the key projection has a
// bias only when `key_bias`.
bool bind_enc_blocks(TensorBinder& b, int n_layers, int64_t d_model, int64_t ffn_dim, bool key_bias,
                     std::vector<EncBlock>& blocks);

// x [d, T] or [d, T, B]; mask null (every token sees every token) or [T, T, 1, B].
ggml_tensor* build_enc_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const EncBlock& b, int d_model,
                             int n_heads, bool use_flash);

} // namespace transcribe::audio_lm
