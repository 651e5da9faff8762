#pragma once
// A whole tied-head decoder on the causal-LM blocks, as the audio-language families run it:
// token embeddings with audio vectors injected through a keep mask, the blocks, the final RMS
// norm and the head that reuses the embedding table. Graph inputs and outputs carry the names
// "step.*" and "prefill.*" that dumps and tests look for.
#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "blocks/kv_cache.h"
#include "ggml.h"

namespace transcribe::causal_lm {

struct DecoderView {
    ggml_tensor* token_embd = nullptr;  // [n_embd, n_vocab], also the head
    ggml_tensor* output_norm = nullptr; // [n_embd]
    std::vector<BlockView> blocks;
    BlockParams params;
    ggml_tensor* output = nullptr; // [n_embd, n_vocab]: the head when it is not tied to token_embd
    float embed_scale = 1.0f;      // multiplies the input stream (embeddings and injected audio)
    float logits_scale = 1.0f;     // multiplies the logits
};

// token_embd[ids] x keep + audio: keep is 0 where an audio vector replaces the token.
ggml_tensor* embed_with_audio(ggml_context* ctx, const DecoderView& dec, ggml_tensor* ids, ggml_tensor* keep,
                              ggml_tensor* audio);
// Final RMS norm and the head (tied unless `output` is set) over the columns of x [n_embd, n].
ggml_tensor* decoder_head(ggml_context* ctx, const DecoderView& dec, ggml_tensor* x);

// One token against the first n_kv cache rows.
struct StepGraph {
    ggml_tensor* input_id = nullptr;  // "step.input_id" I32 [1]
    ggml_tensor* position = nullptr;  // "step.position" I32 [1]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor* mask = nullptr;      // "step.mask" F16 [n_kv, 1]
    ggml_tensor* logits = nullptr;    // "step.logits"
    ggml_tensor* argmax = nullptr;    // "step.argmax", output
    ggml_cgraph* graph = nullptr;
    int32_t max_n_kv = 0;
};
StepGraph build_decoder_step(ggml_context* ctx, const DecoderView& dec, const KvCache& cache, int n_kv, bool flash);

// n_batch prompts of n_tokens (padded) with their audio injected; logits of one row per prompt.
struct PrefillBatchedGraph {
    ggml_tensor* input_ids = nullptr;   // "prefill.input_ids" I32 [T, B]
    ggml_tensor* audio_dense = nullptr; // "prefill.audio_dense" F32 [n_embd, T x B]
    ggml_tensor* keep_mask = nullptr;   // "prefill.keep_mask" F32 [1, T x B]
    ggml_tensor* positions = nullptr;   // "prefill.positions" I32 [T]
    ggml_tensor* mask = nullptr;        // "prefill.mask" F16 [T, T]
    ggml_tensor* kv_idx = nullptr;      // "prefill.kv_idx" I64 [T, B]
    ggml_tensor* last_idx = nullptr;    // "prefill.last_idx" I32 [1, B]
    ggml_tensor* logits = nullptr;      // "prefill.logits" [n_vocab, B]
    ggml_tensor* argmax = nullptr;      // "prefill.argmax", output
    ggml_cgraph* graph = nullptr;
    int32_t failed_block = -1;          // the block whose builder refused, if any
};
PrefillBatchedGraph build_decoder_prefill_batched(ggml_context* ctx, const DecoderView& dec, const KvCache& cache,
                                                  int n_tokens, int n_batch);

// One token per sequence.
struct StepBatchedGraph {
    ggml_tensor* input_ids = nullptr; // "step.input_ids" I32 [B]
    ggml_tensor* position = nullptr;  // "step.position" I32 [B]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1, B]
    ggml_tensor* mask = nullptr;      // "step.mask" F16 [n_kv, 1, 1, B]
    ggml_tensor* logits = nullptr;    // "step.logits" [n_vocab, B]
    ggml_tensor* argmax = nullptr;    // "step.argmax", output
    ggml_cgraph* graph = nullptr;
    int32_t failed_block = -1;
};
StepBatchedGraph build_decoder_step_batched(ggml_context* ctx, const DecoderView& dec, const KvCache& cache,
                                            int n_kv, int n_batch);

// One token per sequence with an audio vector added to each token's embedding (models that
// read one audio vector at every position).
struct StepBatchedAudioGraph : StepBatchedGraph {
    ggml_tensor* audio_in = nullptr; // "step.audio_in" F32 [n_embd, B]
};
StepBatchedAudioGraph build_decoder_step_batched_audio(ggml_context* ctx, const DecoderView& dec,
                                                       const KvCache& cache, int n_kv, int n_batch);

} // namespace transcribe::causal_lm
