#pragma once
// Block-local self-attention with Shaw-style learned relative-position embeddings: the
// sequence is cut into blocks of C frames and every frame attends only within its block.
#include <cstdint>

#include "ggml.h"

namespace transcribe::granite_conformer {

struct ShawAttnWeights {
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr;         // [D]
    ggml_tensor* q_w = nullptr;                               // [D, D]
    ggml_tensor* kv_w = nullptr;                              // [D, 2D]: keys, values
    ggml_tensor* rel_pos_emb = nullptr;                       // [head_dim, R]
    ggml_tensor *attn_out_w = nullptr, *attn_out_b = nullptr; // [D, D]
};

// x [D, T, B] -> [D, T, B], or null when the sequence needs padding and zero_pad is null.
// zero_pad [D, N*C - T, B]; mask [C, C, 1, N*B]; pos_rows I32 [2C - 1].
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const ShawAttnWeights& w, int n_head, int head_dim, int block, int n_blocks, int t,
                             float norm_eps, ggml_tensor* pos_rows);

} // namespace transcribe::granite_conformer
