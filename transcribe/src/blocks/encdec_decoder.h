#pragma once
// The pre-norm Transformer decoder of the encoder-decoder recognisers: learned positions, a
// self-attention K/V cache the decoder fills position by position, a cross-attention K/V cache
// projected once from the encoder output, and the graphs that use them (cross projection,
// decoder over a run of tokens, a reusable one-token step, and their batched forms).
//
// Cache layout, per layer l: the self part holds n_ctx rows of Hd values per stream (stream b
// after stream b-1, [Hd, n_ctx, B]) from element l*n_ctx*B*Hd; the cross part [Hd, T, B] from
// element l*T*B*Hd. Within a row the heads are consecutive runs of Hd/Nh values.
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::encdec {

// One decoder layer. A null bias is skipped.
struct DecoderLayer {
    ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
    ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr;
    ggml_tensor *self_k_w = nullptr, *self_k_b = nullptr;
    ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr;
    ggml_tensor *self_out_w = nullptr, *self_out_b = nullptr;
    ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
    ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr;
    ggml_tensor *cross_k_w = nullptr, *cross_k_b = nullptr;
    ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr;
    ggml_tensor *cross_out_w = nullptr, *cross_out_b = nullptr;
    ggml_tensor *norm_ff_w = nullptr, *norm_ff_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct DecoderWeights {
    ggml_tensor* token_embd = nullptr; // [Hd, V]
    ggml_tensor* pos_enc = nullptr;    // [Hd, P]
    ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
    std::vector<DecoderLayer> layers;
    ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
    ggml_tensor* head_w = nullptr; // [Hd, V]; a tied head points at token_embd
    ggml_tensor* head_b = nullptr;
};

// Which intermediate outputs the prompt graph names and keeps for dumps.
enum class LayerDumps : int32_t {
    block_out,  // "dec.block.%d.out" for every layer below 64
    sub_layers, // "dec.layer.%d.{self_attn,cross_attn,ffn}.out" for the first, middle and last layer
};

struct DecoderShape {
    int32_t hidden = 0;  // Hd
    int32_t n_heads = 0; // Nh
    bool relu = false;   // else SiLU
    bool log_softmax = true; // on "dec.logits" when full logits are asked for
    LayerDumps dumps = LayerDumps::block_out;
    const char* family = "encdec"; // starts the log lines
};

struct KvCache {
    ggml_tensor* k_self = nullptr;
    ggml_tensor* v_self = nullptr;
    ggml_tensor* k_cross = nullptr;
    ggml_tensor* v_cross = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t n_past_mirror = 0;
    int32_t t_enc = 0;
    int32_t n_batch = 1;
    bool cross_ready = false;

    KvCache() = default;
    KvCache(const KvCache&) = delete;
    KvCache& operator=(const KvCache&) = delete;
    ~KvCache() { free(); }

    // Back to the empty state (n_batch 1).
    void free();
    bool allocated() const { return buffer != nullptr; }
};

// type: GGML_TYPE_F32 or GGML_TYPE_F16. False (after a log line naming `family`) leaves the
// cache empty. The batched form with n_batch <= 1 is the single-stream one.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int T, int hidden, int n_layers, ggml_type type,
                   const char* family);
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int T, int hidden, int n_layers,
                           int n_batch, ggml_type type, const char* family);

constexpr int kMaxRecordedLayers = 64;

struct DecoderBuild {
    ggml_tensor* token_ids = nullptr;   // "dec.token_ids" I32 [n_tokens]
    ggml_tensor* pos_ids = nullptr;     // "dec.pos_ids" I32 [n_tokens]
    ggml_tensor* causal_mask = nullptr; // "dec.causal_mask" F32 [n_past + n, n] (n >= 2 only)
    ggml_tensor* encoder_out = nullptr; // "dec.encoder_out" F32 [Hd, T] or [Hd, T, B]
    ggml_tensor* out = nullptr;
    ggml_tensor* argmax = nullptr; // "dec.argmax" I32 [1]
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_norm = nullptr;
    ggml_tensor* layer_out[kMaxRecordedLayers] = {};
    ggml_tensor* self_attn_out[kMaxRecordedLayers] = {};
    ggml_tensor* cross_attn_out[kMaxRecordedLayers] = {};
    ggml_tensor* ffn_out[kMaxRecordedLayers] = {};
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepBuild {
    ggml_tensor* token_id = nullptr; // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;   // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;   // "step.kv_idx" I64 [1]
    ggml_tensor* mask = nullptr;     // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor* argmax = nullptr;   // "step.argmax" I32 [1]
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct BatchedStepBuild {
    ggml_tensor* token_ids = nullptr;  // "step.token_ids" I32 [B]
    ggml_tensor* pos_ids = nullptr;    // "step.pos_ids" I32 [B]
    ggml_tensor* kv_idx = nullptr;     // "step.kv_idx" I64 [1, B]
    ggml_tensor* self_mask = nullptr;  // "step.self_mask" F16 [max_n_kv, 1, 1, B]
    ggml_tensor* cross_mask = nullptr; // "step.cross_mask" F16 [T, 1, 1, B]; kept across computes
    ggml_tensor* argmax = nullptr;     // "step.argmax" I32 [B]
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph* graph = nullptr;
};

// Caller obligations: n_past + n_tokens <= cache.n_ctx; T equals the cache's t_enc and the
// cross part holds the projections of that encoder output.

// Projects the encoder output "dec.encoder_out" [Hd, T] into every layer's cross K/V.
DecoderBuild build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                  const KvCache& cache, int T);

// The tokens at positions n_past .. n_past + n_tokens - 1, writing their self K/V. With
// argmax_only the graph ends in the argmax of the last token's logits ("dec.argmax");
// otherwise in "dec.logits" [V, n_tokens] (log-probabilities when the shape asks for them).
DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                    const KvCache& cache, int n_tokens, int n_past, int T, bool argmax_only,
                                    bool flash);

// One token whose position, cache row and visible rows are inputs: one graph serves every
// step of a decode.
StepBuild build_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s, const KvCache& cache,
                           int max_n_kv, int T, bool flash);

// The batched forms over B streams (flash attention only for the step).
DecoderBuild build_cross_kv_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                          const KvCache& cache, int T, int B);
BatchedStepBuild build_step_graph_batched(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& s,
                                          const KvCache& cache, int max_n_kv, int T, int B, bool flash);

// Host helpers the runs share ---------------------------------------------------------------

// n x n row-major F32: 0 where column <= row, -1e9 above the diagonal.
void fill_causal_mask(std::vector<float>& mask, int n);
// 1024, 2048, ... : the first power of two from 1024 at or above `need`, capped at `cap`.
int32_t step_view_length(int64_t need, int32_t cap);
// The first step view of a batched decode: 64, or the largest power of two not above kv_cap.
int32_t initial_batched_view(int32_t kv_cap);

} // namespace transcribe::encdec
