#pragma once
// One pre-norm decoder block of the audio-language models' text decoders (RMS norm, grouped-query
// attention with NeoX rotary positions, optional per-head query/key norms, SwiGLU), in the
// forms the audio-language families need: prefill, single and multi-token steps against the
// cache, and batched prefill and step.
#include <cstdint>

#include "blocks/kv_cache.h"
#include "ggml.h"

namespace transcribe::causal_lm {

struct BlockView {
    ggml_tensor* attn_norm = nullptr; // [n_embd]
    ggml_tensor* ffn_norm = nullptr;  // [n_embd]
    ggml_tensor* wq = nullptr;        // [n_embd, n_head*head_dim]
    ggml_tensor* wk = nullptr;        // [n_embd, n_head_kv*head_dim]
    ggml_tensor* wv = nullptr;
    ggml_tensor* wo = nullptr;     // [n_head*head_dim, n_embd]
    ggml_tensor* q_norm = nullptr; // [head_dim] or null
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* ffn_gate_up = nullptr; // [n_embd, 2*n_ff]: gate rows, then up rows
    ggml_tensor* ffn_down = nullptr;    // [n_ff, n_embd]
    ggml_tensor* ffn_scale = nullptr;   // [n_embd] or null
    ggml_tensor* ffn_gate = nullptr;    // [n_embd, n_ff]: used with ffn_up when ffn_gate_up is null
    ggml_tensor* ffn_up = nullptr;
};

struct BlockParams {
    int32_t n_head = 0;
    int32_t n_head_kv = 0;
    int32_t head_dim = 0;
    int32_t n_ctx_orig = 0;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    float attn_scale = 0.0f;     // scores scale; 0 means 1 / sqrt(head_dim)
    float residual_scale = 1.0f; // multiplies the attention and feed-forward branches
};

struct BlockOpts {
    bool flash = false;
    bool last_only = false; // keep only the last position after the attention residual
    int32_t slot = 0;
    int32_t n_slots = 1;
};

// x [n_embd, n_tokens]; writes positions 0..n_tokens-1 of (layer, slot); mask [n_tokens, n_tokens].
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int layer, int n_tokens, ggml_tensor* mask,
                           ggml_tensor* positions, BlockOpts opts);
// One token written at kv_rows, attending to the first n_kv rows; mask [n_kv, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int layer, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* kv_rows, bool flash);
// n_tokens written at kv_rows (a prefill chunk), attending to the first n_kv rows; mask [n_kv, n_tokens].
ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int layer, int n_tokens, int n_kv,
                          ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_rows, bool flash);
// One token per slot: x [n_embd, n_batch], kv_rows I64 [n_batch], mask n_batch rows of n_kv. Flash only.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                const BlockParams& params, const KvCache& cache, int layer, int n_kv, int n_batch,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_rows, bool flash);
// n_tokens per slot: x [n_embd, n_tokens*n_batch] (slots outermost). Flash only.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                                   const BlockParams& params, const KvCache& cache, int layer, int n_tokens,
                                   int n_batch, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* kv_rows,
                                   bool flash);

// Every token attends to every token, without a cache: x [n_embd, n_tokens]; mask null (none)
// or [n_tokens, n_tokens].
ggml_tensor* block_bidirectional(ggml_context* ctx, ggml_tensor* x, const BlockView& view, const BlockParams& params,
                                 int n_tokens, ggml_tensor* mask, ggml_tensor* positions, bool flash);

} // namespace transcribe::causal_lm
