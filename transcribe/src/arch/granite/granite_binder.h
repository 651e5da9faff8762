#pragma once
// Binding the tensors of a granite conformer block (shared by the granite families, which name a few of
// them differently and store the pointwise convolutions with or without a leading unit extent).
#include <cstdint>
#include <initializer_list>

#include "blocks/granite_conformer.h"
#include "weights/weights.h"

namespace transcribe::granite_conformer::binder {

using weights::k_f32;
using weights::k_f32_f16;
using weights::k_matrix;

// Stops at the first tensor that is missing or mismatched (the lookup logs why).
struct Binder {
    ggml_context* ctx;
    const char* family;
    bool ok = true;
    ggml_tensor* get(const char* name, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> ne);
};

// Names inside "enc.blocks.%d." that differ between the families.
struct BlockNames {
    const char* ff1_up = "ff1.up";
    const char* ff1_down = "ff1.down";
    const char* ff2_up = "ff2.up";
    const char* ff2_down = "ff2.down";
    const char* attn_q = "attn.q";
    const char* attn_kv = "attn.kv";
    const char* attn_out = "attn.out";
    const char* rel_pos = "attn.rel_pos_emb";
    const char* pw1 = "conv.pointwise1";
    const char* dw = "conv.depthwise";
    const char* bn = "conv.bn";
    const char* pw2 = "conv.pointwise2";
    const char* norm_out = "norm_post";
};

struct BlockDims {
    int64_t hidden, ff, attn, head_dim, rel_rows, conv, kernel;
    bool conv_unit_extent; // pointwise kernels stored [1, in, out]; pointwise1 then F32 or F16
};

void bind_block(Binder& b, int index, const BlockNames& names, const BlockDims& dims, BlockWeights& w);

} // namespace transcribe::granite_conformer::binder
