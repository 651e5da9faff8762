/*
 * Declares the moss decoder's graph builders and the handle structs they return. Each builder
 * creates its tensors in the given ggml context from the weights, hyper-parameters and KV cache
 * passed in, and returns the tensors a caller sets and reads along with the graph to compute. The
 * one-token step and the batched forms reuse the causal-LM block's graph types, so only the two
 * prefill forms have moss-specific handles.
 */
#pragma once
// Decoder graphs: the prompt prefill (in one pass or chunk by chunk) with the audio vectors
// injected through the keep mask, the one-token step, and the batched forms.
#include "arch/moss/moss_model.h"
#include "blocks/causal_lm_decoder.h"

namespace transcribe::moss {

// Besides the inputs, the mask and the logits, this keeps pointers to intermediate tensors,
// token_emb through pre_head, next to the graph.
struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_dense = nullptr;
    ggml_tensor* keep_mask = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* last_block = nullptr;
    ggml_tensor* pre_head = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Unlike PrefillGraph, this adds kv_idx and drops the intermediate handles; it is built for
// T_chunk tokens against at most max_n_kv cache positions.
struct PrefillChunkGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* audio_dense = nullptr;
    ggml_tensor* keep_mask = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

using StepGraph = causal_lm::StepGraph;

causal_lm::DecoderView decoder_view(const MossWeights& w, const MossHParams& hp);
PrefillGraph build_prefill_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                 const causal_lm::KvCache& cache, int T, bool use_flash, bool last_row_only);
PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                            const causal_lm::KvCache& cache, int T_chunk, int max_n_kv,
                                            bool use_flash, bool want_logits);
StepGraph build_step_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                           const causal_lm::KvCache& cache, int n_kv, bool use_flash);
causal_lm::PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const MossWeights& w,
                                                           const MossHParams& hp, const causal_lm::KvCache& cache,
                                                           int T, int B, bool use_flash);
causal_lm::StepBatchedGraph build_step_graph_batched(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                                     const causal_lm::KvCache& cache, int n_kv, int B,
                                                     bool use_flash);

} // namespace transcribe::moss
