#pragma once
// The SANM encoder stack shared by the SenseVoice-type families: a width-changing first block,
// residual main blocks, a norm, residual "tp" blocks and a second norm, with the tensors named
// the same way in every file that carries one.
#include <cstdint>
#include <vector>

#include "blocks/sanm.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::sanm {

struct SanmEncoderDims {
    int32_t n_blocks = 0; // counting the first, width-changing block
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
};

struct SanmEncoderWeights {
    SanmBlockView first;             // "enc.encoders0.0"
    std::vector<SanmBlockView> main; // "enc.encoders.%d", n_blocks - 1 of them
    ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
    std::vector<SanmBlockView> tp; // "enc.tp_encoders.%d"
    ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
};

// The dump points of one encoder pass; a stack of one block records no middle or last block,
// a stack of two records the second as its middle block only.
struct SanmEncoderTaps {
    ggml_tensor* first_out = nullptr;
    ggml_tensor* main0 = nullptr;
    ggml_tensor* main_mid = nullptr;
    ggml_tensor* main_last = nullptr;
    ggml_tensor* after_norm = nullptr;
    ggml_tensor* tp0 = nullptr;
    ggml_tensor* tp_mid = nullptr;
    ggml_tensor* tp_last = nullptr;
    ggml_tensor* tp_norm = nullptr;
};

// x [d_input, T, B], already scaled and position-encoded -> [d_model, T, B]. Every tap is named.
ggml_tensor* build_sanm_encoder(ggml_context* ctx, ggml_tensor* x, const SanmEncoderWeights& w,
                                const SanmBlockParams& params, SanmEncoderTaps& taps);

} // namespace transcribe::sanm
