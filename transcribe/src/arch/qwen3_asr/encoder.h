#pragma once
// The audio encoder: a convolution front over independent chunks of 2 x n_window mel frames,
// then a Transformer over every token of the utterance.
#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"

namespace transcribe::qwen3_asr {

struct EncoderTiming {
    int32_t n_mel_frames = 0;
    int32_t chunk_frames = 0;
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t last_chunk_aftercnn = 0;
    int32_t padded_tokens = 0;
    int32_t audio_tokens = 0;
    int32_t total_aftercnn = 0;
};

struct SubsampleGraph {
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct EncoderGraph {
    ggml_tensor* subsample_in = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* out = nullptr;
    ggml_tensor* subsample_out = nullptr;
    ggml_tensor* pos_add_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* ln_post_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    ggml_cgraph* graph = nullptr;
    EncoderTiming timing;
};

struct EncoderGraphBatched {
    ggml_tensor* subsample_in = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_batch = 0;
    int32_t n_chunks_max = 0;
    int32_t per_chunk_aftercnn = 0;
    int32_t padded_tokens = 0;
};

// Length after three convolutions of kernel 3, stride 2, padding 1.
int32_t aftercnn_len(int32_t frames);
EncoderTiming compute_encoder_timing(int32_t n_mel_frames, const QwenAsrHParams& hp);
// `features` is mel rows x frames, row-major; chunk i, row j lands at (i x rows + j) x chunk_frames.
void pack_mel_chunks(const float* features, int rows, int frames, const EncoderTiming& timing,
                     std::vector<float>& out);
// Runs the convolution front over `n_chunks` packed chunks: d_model x per_chunk_aftercnn floats each.
transcribe_status run_subsample(QwenAsrSession& s, const QwenAsrModel& m, const float* packed, int n_chunks,
                                std::vector<float>& out);
std::vector<float> build_sinusoid_pe(int channels, int positions, double max_timescale);
SubsampleGraph build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                     int n_chunks);
EncoderGraph build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const EncoderTiming& timing, bool use_flash);
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                int n_chunks_max, int n_batch, bool use_flash);

} // namespace transcribe::qwen3_asr
