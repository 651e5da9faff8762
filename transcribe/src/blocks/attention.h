#pragma once
// Plain multi-head attention over heads laid out [head width, heads, frames, batch]: flash
// attention when allowed and unmasked, otherwise scores, an additive mask and soft-max.
#include <cstdint>

#include "ggml.h"

namespace transcribe::blocks {

struct AttentionShape {
    int32_t head_dim = 0;
    int32_t n_head = 0;
    float scale = 1.0f;
    bool flash = false;
};

// q [hd, nh, Tq, B], k and v [hd, nh, Tk, B]; mask null or additive, broadcast over
// [Tk, Tq, nh, B] and scaled together with the scores. Returns [hd * nh, Tq, B].
ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                  const AttentionShape& shape);

// Attention inside each window: q [width, Lq, windows] over k, v [width, Lk, windows], heads of
// width / n_heads, scale 1 / sqrt(head width), no mask. Returns [width, Lq, windows].
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads);

} // namespace transcribe::blocks
