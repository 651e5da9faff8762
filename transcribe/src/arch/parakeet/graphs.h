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

// A buffered stream's window: its (left, chunk, right) attention in encoder frames and the
// frames that hold real audio (outside [0, T): no padding mask).
struct BufferedStreamMaskOverride {
    int32_t left = 0;
    int32_t chunk = 0;
    int32_t right = 0;
    int32_t valid_frames = -1;
};
EncoderBuild build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 int n_mel_frames, ggml_type att_type, const char* backend_name,
                                 const BufferedStreamMaskOverride* override, int batch, bool length_masks,
                                 bool multitalker, int n_keep);

using StreamingEncoderCacheIO = fastconformer::StreamingCacheIO;
// One cache-aware chunk of n_mel_chunk_frames mel frames ("stream.mel.in") over the caches in
// `io`; `drop_extra` pre-encoded frames of history are discarded. Key/value caches are used
// when `io` holds them and dumps are off.
EncoderBuild build_encoder_graph_streaming(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                           int n_mel_chunk_frames, int drop_extra, StreamingEncoderCacheIO& io,
                                           ggml_type att_type, const char* backend_name, bool multitalker);

// The speaker kernels at the subsampling output (masks may be null).
ggml_tensor* apply_spk_kernel_injection(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                        ggml_tensor* x, ggml_tensor* spk_mask, ggml_tensor* bg_mask);
// The language-prompt head (when the model has one), the output and the graph; false after a
// log line that starts with `label`.
bool finish_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp, ggml_tensor* x,
                          const char* label, EncoderBuild& b);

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
