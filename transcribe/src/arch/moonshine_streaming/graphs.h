/*
 * Declares the moonshine_streaming graph builders and the structs they return. Each struct holds
 * the input tensors the caller fills before computing, the outputs it reads afterwards, and the
 * graph itself, which stays null when building fails. Raw samples go through the encoder graph,
 * whose enc_d_model-wide output matches the adapter's encoder_in. The adapter output is
 * dec_d_model wide, like the cross K/V inputs. Cross K/V reaches the cache either in one graph or
 * as a projection graph followed by a commit graph, and the cached decoder graphs then read that
 * cache.
 */
#pragma once
// Graph builders of the moonshine_streaming family. The cached decoder, the cross projection
// into the cache and the batched step are moonshine's builders over this family's decoder view.
#include <cstdint>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine_streaming/streaming_model.h"

namespace transcribe::moonshine_streaming {

using moonshine::DecoderGraph;
using moonshine::StepGraph;

// input holds the n raw samples. audio_in through final_out are dump points along the encoder
// chain, and T is the encoder frame count, left at 0 on failure.
struct EncoderBuild {
    ggml_tensor* input = nullptr;
    std::vector<ggml_tensor*> masks; // one [T, T] F32 input per layer
    ggml_tensor* output = nullptr;
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* cmvn_out = nullptr;
    ggml_tensor* comp_out = nullptr;
    ggml_tensor* linear_out = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* final_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
};

// The caller fills both encoder_in and pos_ids before computing.
struct AdapterGraph {
    ggml_tensor* encoder_in = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_cgraph* graph = nullptr;
};

// k_out and v_out hold one [dec_d_model, n] tensor per decoder layer, in layer order.
struct CrossKVProjectionBuild {
    ggml_tensor* input = nullptr;
    std::vector<ggml_tensor*> k_out;
    std::vector<ggml_tensor*> v_out;
    ggml_cgraph* graph = nullptr;
};

// k_in and v_in are per-layer F32 [dec_d_model, T] inputs the caller fills with projected K and V
// before computing.
struct CrossKVCommitBuild {
    std::vector<ggml_tensor*> k_in;
    std::vector<ggml_tensor*> v_in;
    ggml_cgraph* graph = nullptr;
};

// Encoder frames for n samples: ceil(ceil(F / 2) / 2) with F whole frames; 0 when too short.
int encoder_t_enc(const MoonshineStreamingHParams& hp, int n);
// T x T: 0 where i - left < j < i + right, -inf elsewhere.
void build_sliding_window_mask(int T, int left, int right, float* out);
// True for the block indices whose outputs are marked for dumping.
bool dump_block_index(int l, int n);
moonshine::DecoderView decoder_view(const MoonshineStreamingWeights& w, const MoonshineStreamingHParams& hp);

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int n, bool flash);
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int T);
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                  const MoonshineStreamingHParams& hp, const MoonshineStreamingKvCache& cache, int T);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int n);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               const MoonshineStreamingKvCache& cache, int T);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                    const MoonshineStreamingHParams& hp, const MoonshineStreamingKvCache& cache,
                                    int n_tokens, int n_past, int T, bool argmax, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& hp,
                                          const MoonshineStreamingKvCache& cache, int t_max, int n_batch);
StepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                   const MoonshineStreamingHParams& hp, const MoonshineStreamingKvCache& cache, int W,
                                   int t_max, int n_batch, bool flash);

} // namespace transcribe::moonshine_streaming
