#pragma once
// Compute graphs of the voxtral family. Builders only create tensors and a graph in the
// context they are given; a refused build logs one line and leaves the graph null.
#include <cstdint>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "blocks/audio_lm/decoder_graphs.h"
#include "blocks/causal_lm_decoder.h"

namespace transcribe::voxtral {

struct VoxtralEncoderGraph {
    ggml_tensor* mel_in = nullptr; // "enc.mel.in" F32 {M, T}
    ggml_tensor* output = nullptr; // the projector output
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
};

struct VoxtralBatchedEncoderGraph {
    ggml_tensor* mel_in = nullptr; // F32 {M, T, n_chunks}
    ggml_tensor* output = nullptr; // {H, tokens per chunk, n_chunks}
    ggml_cgraph* graph = nullptr;
};

// The taps (block outputs, final norm) are the dumps a debug run writes.
struct VoxtralPrefillGraph : audio_lm::PrefillTaps {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_prompt = 0;
    int32_t n_audio = 0;
    int32_t n_prefix = 0;
    int32_t n_suffix = 0;
};

struct VoxtralPrefillChunkGraph {
    ggml_tensor* ids = nullptr;   // absent when the chunk holds only audio rows
    ggml_tensor* audio = nullptr; // absent when it holds none
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr; // last chunk only
    ggml_cgraph* graph = nullptr;
    int32_t n_chunk = 0;
    int32_t max_n_kv = 0;
};

using VoxtralStepGraph = causal_lm::StepGraph;

// Prompts padded to n_max, audio rows where keep is 0; one arg-max per utterance.
struct VoxtralBatchedPrefillGraph : causal_lm::PrefillBatchedGraph {
    int32_t n_max = 0;
    int32_t n_audio_max = 0;
    int32_t n_batch = 0;
};

// One token per utterance against the first max_n_kv rows of its cache slot.
struct VoxtralBatchedStepGraph : causal_lm::StepBatchedGraph {
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
};

VoxtralEncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        int n_mel_frames, bool use_flash);
VoxtralBatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                       const VoxtralHParams& hp, int n_mel_frames, int n_chunks,
                                                       bool use_flash);
VoxtralPrefillGraph build_prefill_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                        const causal_lm::KvCache& cache, int n_prompt, int n_audio, int n_prefix,
                                        int n_suffix, bool use_flash, bool last_row_only);
VoxtralPrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const VoxtralWeights& w,
                                                   const VoxtralHParams& hp, const causal_lm::KvCache& cache,
                                                   int n_chunk, int max_n_kv, int n_prefix, int n_audio, int n_suffix,
                                                   bool use_flash, bool with_logits);
VoxtralStepGraph build_step_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                  const causal_lm::KvCache& cache, int max_n_kv, bool use_flash);
VoxtralBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const VoxtralWeights& w,
                                                       const VoxtralHParams& hp, const causal_lm::KvCache& cache,
                                                       int n_max, int n_audio_max, int n_batch, bool use_flash);
VoxtralBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                 const causal_lm::KvCache& cache, int max_n_kv, int n_batch,
                                                 bool use_flash);

} // namespace transcribe::voxtral
