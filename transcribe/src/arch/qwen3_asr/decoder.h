/*
 * Declares builders that each return handles to one graph's tensors; the caller fills the input
 * tensors, runs the graph and reads the outputs. Only the single-utterance prefill has a struct of
 * its own, which also records the four lengths it was built for. The step and batched forms reuse
 * the shared causal_lm structs. Every builder reads the same KvCache.
 */
#pragma once
// Decoder graphs: the prompt prefill with the audio embeddings in place of the placeholders,
// and the one-token step; the batched forms for several utterances.
#include <cstdint>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "blocks/causal_lm_decoder.h"

namespace transcribe::qwen3_asr {

// Handles into one prefill graph; all pointers stay null and all lengths zero until a builder
// fills them.
struct PrefillGraph {
    ggml_tensor* input_ids = nullptr;
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* attn_mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T_prompt = 0;
    int32_t T_enc = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

using StepGraph = causal_lm::StepGraph;
using PrefillGraphBatched = causal_lm::PrefillBatchedGraph;
using StepGraphBatched = causal_lm::StepBatchedGraph;

// The decoder's blocks (with the packed gate/up) and geometry for the shared builders.
causal_lm::DecoderView decoder_view(const QwenAsrWeights& w, const QwenAsrHParams& hp);

// slot and n_slots default to the single-slot case, slot 0 of 1.
PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_enc, int prefix_len,
                                 int suffix_len, bool use_flash, bool last_only, int slot = 0, int n_slots = 1);
StepGraph build_step_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                           const causal_lm::KvCache& cache, int max_n_kv, bool use_flash);
PrefillGraphBatched build_prefill_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                const causal_lm::KvCache& cache, int T_prompt_max, int T_enc_max,
                                                int n_batch, bool use_flash);
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                          const causal_lm::KvCache& cache, int max_n_kv, int n_batch, bool use_flash);

} // namespace transcribe::qwen3_asr
