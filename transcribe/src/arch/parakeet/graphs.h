#pragma once
// Parakeet's encoder graph (the shared FastConformer with speaker-kernel injection and the
// language-prompt head) and its voice-activity head graph.
#include <cstdint>

#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

struct EncoderBuild : fastconformer::EncoderBuild {
    ggml_tensor* prompt_one_hot = nullptr; // [num_prompts, T, B, 1]
    ggml_tensor* spk_mask = nullptr;       // [1, T]
    ggml_tensor* bg_mask = nullptr;
    ggml_tensor* mt_keep = nullptr; // I32 [n_keep]
    ggml_tensor* prompted = nullptr;
};

EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int n_mel_frames, ggml_type att_type, const char* backend_name, int batch,
                                 bool length_masks, bool multitalker, int n_keep);

struct VadBuild {
    ggml_tensor* mel_in = nullptr;
    conformer::PreEncodeValidMasks pre_encode_masks;
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* vad_proj = nullptr;
    ggml_tensor* vad_ctx = nullptr;
    ggml_tensor* vad_prob = nullptr; // [1, T]
    ggml_cgraph* graph = nullptr;
};

VadBuild build_vad_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, int n_mel_frames,
                         const char* backend_name);

} // namespace transcribe::parakeet
