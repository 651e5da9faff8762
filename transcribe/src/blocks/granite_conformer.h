#pragma once
// The conformer of the granite speech families: macaron feed-forwards, block-local Shaw
// attention, a convolution module that may halve time, a final norm, and the intermediate CTC
// that conditions later blocks on its own prediction. One block builder serves all three
// families; each family plans its stages and captures around it.
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/shaw.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::granite_conformer {

struct BlockWeights {
    ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
    ggml_tensor *ff1_up_w = nullptr, *ff1_up_b = nullptr;
    ggml_tensor *ff1_down_w = nullptr, *ff1_down_b = nullptr;
    ShawAttnWeights attn;
    ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
    ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr; // [D, 2E] (or [1, D, 2E])
    ggml_tensor* dw_w = nullptr;                    // [K, 1, E]
    ggml_tensor* bn_w = nullptr;                    // raw batch norm, folded at load
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
    ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr; // [E, D] (or [1, E, D])
    ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
    ggml_tensor *ff2_up_w = nullptr, *ff2_up_b = nullptr;
    ggml_tensor *ff2_down_w = nullptr, *ff2_down_b = nullptr;
    ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

// The attention geometry of one sequence length.
struct Stage {
    int32_t t = 0;                   // frames
    int32_t n_blocks = 0;            // ceil(t / context)
    ggml_tensor* mask = nullptr;     // [C, C, n_blocks * B] additive key mask
    ggml_tensor* zero_pad = nullptr; // [D, n_blocks * C - t, B], or null
    ggml_tensor* frame_mask = nullptr; // [1, t, B] valid frames, or null
    ggml_tensor* pos_rows = nullptr;   // I32 [2C - 1]
};

struct BlockShape {
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t context = 0;
    bool subsample = false; // halve time: strided depthwise convolution, pooled residual
};

// Stage outputs of one block, for dumps.
struct BlockTaps {
    ggml_tensor* post_ff1 = nullptr;
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
};

// x [D, t, B] -> [D, t or t / 2, B]; null when the attention cannot be built.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, const BlockWeights& w, const Stage& stage,
                         const BlockShape& shape, BlockTaps* taps);

struct SelfCondition {
    ggml_tensor* logits = nullptr; // [O, t, B]
    ggml_tensor* probs = nullptr;     // soft-max over the classes
    ggml_tensor* injection = nullptr; // bypass . probs (+ bias)
    ggml_tensor* out = nullptr;       // x + injection
};
SelfCondition self_condition(ggml_context* ctx, ggml_tensor* x, ggml_tensor* proj_w, ggml_tensor* proj_b,
                             ggml_tensor* bypass_w, ggml_tensor* bypass_b);

// Folds every block's batch norm (scale = w / sqrt(var + 1e-5), shift = b - mean * scale) into
// two new F32 tensors per block, in one buffer on `backend`. 7 when memory runs out.
transcribe_status fuse_batch_norms(std::vector<BlockWeights*>& blocks, ggml_backend_t backend, const char* family,
                                   ggml_context*& ctx, ggml_backend_buffer_t& buffer);
// The same over every block of an encoder.
transcribe_status fuse_batch_norms(std::vector<BlockWeights>& blocks, ggml_backend_t backend, const char* family,
                                   ggml_context*& ctx, ggml_backend_buffer_t& buffer);

// Host tables of the graph inputs.
// Rows of the relative-position table for the 2C - 1 distances C - 1 ... -(C - 1).
std::vector<int32_t> precompute_pos_rows(int context, int max_pos);
// C x C zeros; with 0 < valid < C the keys from `valid` on are -inf in every row.
std::vector<float> precompute_last_block_mask(int context, int valid);
// [blocks][C][C] zeros, the last block being precompute_last_block_mask(C, last_valid).
std::vector<float> precompute_block_masks(int context, int blocks, int last_valid);
// [B][blocks][C][C]: per utterance, keys at or beyond its valid length get -1e30.
std::vector<float> precompute_pad_mask(int context, int frames, const std::vector<int>& lengths);
// [B][frames]: 1 for valid frames, 0 beyond.
std::vector<float> precompute_frame_mask(int frames, const std::vector<int>& lengths);

// The inputs of an encoder over `frames` stacked mel frames cut into blocks of `context` frames.
struct EncoderInputs {
    ggml_tensor* mel_in = nullptr;   // "enc.mel_in" F32 [input_dim, frames]
    ggml_tensor* pos_rows = nullptr; // "enc.pos_rows" I32 [2 context - 1]
    ggml_tensor* mask = nullptr;     // "enc.last_block_mask" F32 [context, context, n_blocks]
    ggml_tensor* zero_pad = nullptr; // "enc.zero_pad" F32 [hidden, padding], when the last block is short
    int32_t n_blocks = 0, last_len = 0;
};
EncoderInputs encoder_inputs(ggml_context* ctx, int input_dim, int hidden, int context, int frames);
// Once the graph is allocated: the mel, the relative positions, the block masks and the zeros.
void set_encoder_inputs(const EncoderInputs& in, int context, int max_pos, const std::vector<float>& mel);

} // namespace transcribe::granite_conformer
