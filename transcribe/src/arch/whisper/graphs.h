#pragma once
// Compute graphs of the whisper family. Builders only create tensors and a graph in the
// context they are given; callers allocate, upload the named inputs and compute.
#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"

namespace transcribe::whisper {

struct EncoderGraph {
    ggml_tensor* input_tensor = nullptr;
    ggml_tensor* output_tensor = nullptr;
    ggml_tensor* mel_in = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* first_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* final_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* encoder_out = nullptr;
    ggml_tensor* causal_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* output_tensor = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* pos_ids = nullptr; // the cached decoder's absolute positions
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* self_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* logits = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                 int n_mel_frames, bool flash, const char* name);
DecoderGraph build_decoder_prefill_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         int seq_len, int T_enc, bool flash);
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int T_enc);
// The logits are computed for the new tokens from `first_logit_row` on (0: all of them), so a
// prompt pass pays the vocabulary head only for the rows it reads.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const WhisperKvCache& cache, int n_tokens, int n_past, int T_enc, int kv_pad,
                                    bool raw_logits, bool flash, int first_logit_row = 0);
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                           const WhisperKvCache& cache, int max_n_kv, int T_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const WhisperKvCache& cache, int T_enc, int n_batch);
StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                   const WhisperKvCache& cache, int max_n_kv, int T_enc, int n_batch, bool flash);

// Pieces the builders share.
namespace graph_parts {
constexpr float k_norm_eps = 1e-5f;
// Q, K, V: [hd, n, heads]; returns [d, n_q].
ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale, bool flash);
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w, ggml_tensor* fc2_b);
// [hd, H, n] permuted to [hd, n, H].
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int hd, int H, int n);
// The logits head: LN, then the tied token embedding.
ggml_tensor* final_norm(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x);
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const WhisperKvCache& cache, ggml_tensor* mask,
                              const WhisperDecBlock& b, int H, int d, int layer, int T_enc, bool flash);
} // namespace graph_parts

} // namespace transcribe::whisper
