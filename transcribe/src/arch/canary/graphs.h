#pragma once
// canary graphs: the FastConformer encoder with its optional projection to the decoder width.
#include <cstdint>

#include "arch/canary/canary_model.h"

namespace transcribe::canary {

struct CanaryEncoderBuild {
    ggml_tensor* mel_in = nullptr;  // "mel.in" [frames, 128]
    ggml_tensor* pos_emb = nullptr; // "pos_emb.in" [D, 2T - 1]
    ggml_tensor* out = nullptr;     // "enc.final" [Hd, T]
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* mid_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* enc_final = nullptr; // "enc.native": the last block, before the projection
    ggml_tensor* proj_out = nullptr;
    ggml_cgraph* graph = nullptr;
    fastconformer::EncoderBuild enc; // the shared builder's record (positional geometry)
};

// The convolution choices of the canary encoder on a back-end.
conformer::ConvPolicy encoder_conv_policy(const char* backend_name);

CanaryEncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                       int n_mel_frames, ggml_type attn_type, bool flash, const char* backend_name);

// The attention type of the encoder for a session's K/V option.
ggml_type encoder_attention_type(int32_t kv_option);

} // namespace transcribe::canary
