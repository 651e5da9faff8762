#pragma once
// Graphs of the incremental encoder used while streaming.
#include "arch/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

struct EmbedderChunkBuild {
    ggml_tensor* mel_in = nullptr;      // F32 {M, n}
    ggml_tensor* conv0_cache = nullptr; // F32 {M, 2}
    ggml_tensor* conv1_cache = nullptr; // F32 {D, 1}
    ggml_tensor* output = nullptr;      // {D, n/2}
    ggml_tensor* conv1_next = nullptr;  // {D, 1}
    ggml_cgraph* graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkBuild {
    ggml_tensor* frames_in = nullptr; // F32 {D, n}
    ggml_tensor* positions = nullptr; // I32 {n}, absolute encoder frames
    ggml_tensor* mask = nullptr;      // F16 {read_len, n}
    ggml_tensor* output = nullptr;    // {H, n/S}
    ggml_tensor* enc_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_audio = 0;
};

EmbedderChunkBuild build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_new);
EncoderChunkBuild build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& ring, int n_new, int write_slot,
                                            int read_start, int read_len, bool flash);

} // namespace transcribe::voxtral_realtime
