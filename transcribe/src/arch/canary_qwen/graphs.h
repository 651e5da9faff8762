#pragma once
// The compute graphs of canary_qwen: encoder (log-mel in, one decoder-width embedding per
// encoder frame out), the decoder prefill with the audio spliced into the prompt, and the
// one-token step with the arg-max inside the graph, and the batched prefill and step the
// batched run decodes several utterances with (flash attention only).
#include "arch/canary_qwen/canary_qwen_model.h"
#include "blocks/audio_lm/decoder_graphs.h"
#include "blocks/causal_lm_decoder.h"

namespace transcribe::canary_qwen {

struct CanaryQwenEncoderGraph {
    fastconformer::EncoderBuild enc; // mel input, positional input, named block outputs
    ggml_tensor* output = nullptr;   // "perception.proj.out" {H, T'}
    ggml_cgraph* graph = nullptr;
};

// The taps (block outputs, final norm) are the dumps a debug run writes; a block output that is
// already another tap is left null.
struct CanaryQwenPrefillGraph : audio_lm::PrefillTaps {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* audio_injected = nullptr; // the spliced embedding stream
    ggml_cgraph* graph = nullptr;
    int32_t n_prompt = 0, n_audio = 0, n_prefix = 0, n_suffix = 0;
};

using CanaryQwenStepGraph = causal_lm::StepGraph;

// Prompts padded to n_prompt, audio rows where keep is 0; one arg-max per utterance.
struct CanaryQwenBatchedPrefillGraph : causal_lm::PrefillBatchedGraph {
    int32_t n_prompt = 0, n_audio_max = 0, n_batch = 0;
};

// One token per utterance against the first max_n_kv rows of its cache slot.
struct CanaryQwenBatchedStepGraph : causal_lm::StepBatchedGraph {
    int32_t max_n_kv = 0, n_batch = 0;
};

// `use_flash`: the session's encoder flash-attention flag.
CanaryQwenEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           int n_mel_frames, bool use_flash, const char* backend_name);
CanaryQwenPrefillGraph build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                           const causal_lm::KvCache& cache, int n_prompt, int n_audio, int n_prefix,
                                           int n_suffix, bool use_flash, bool last_row_only);
CanaryQwenStepGraph build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                     const causal_lm::KvCache& cache, int max_n_kv, bool use_flash);

CanaryQwenBatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                          const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                          int n_prompt, int n_audio_max, int n_batch, bool use_flash);
CanaryQwenBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                    const CanaryQwenHParams& hp, const causal_lm::KvCache& cache,
                                                    int max_n_kv, int n_batch, bool use_flash);

} // namespace transcribe::canary_qwen
