#pragma once
// Graph builders of the moonshine family and the attention pieces the streaming family shares.
// Builders only add nodes to a no-allocation context; the runs allocate, upload and compute.
#include <cstdint>
#include <vector>

#include "arch/moonshine/moonshine_model.h"
#include "ggml.h"

namespace transcribe::moonshine {

// How one attention layer is shaped.
struct AttnShape {
    int n_heads = 0;
    int head_dim = 0;
    int pad_multiple = 0; // zero-pad the head width up to a multiple of this (0: none)
    int rope_dims = 0;    // rotary width per head (0: no rotary positions)
    float rope_theta = 10000.0f;
};

// Head width after padding.
int padded_head_dim(int head_dim, int multiple);
// floor(head_dim * factor) rounded down to an even number.
int rotary_dims(int head_dim, float factor);

// Rotary positions on x [head_dim, n_heads, T] (normal mode, adjacent pairs).
ggml_tensor* apply_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const AttnShape& shape);
// q [hd, T_q, H], k and v [hd, n_kv, H] (views allowed; B in dim 3 allowed); mask F16 or null.
// Returns the merged heads [hd * H, T_q, B]. Scale is that of the unpadded width.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const AttnShape& shape, bool flash);
// Cached cross-attention of decoder layer `layer` over T_enc frames.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const MoonshineKvCache& cache, ggml_tensor* wq,
                              ggml_tensor* wo, const AttnShape& shape, int d, int layer, int t_enc, bool flash);
// fc2 * (SiLU(second half) * first half of fc1 * x + b1) + b2.
ggml_tensor* ffn_decoder_swiglu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                                ggml_tensor* fc2_w, ggml_tensor* fc2_b, int ffn_dim);
// View of a 1-D cache tensor as [hd, n, H(, B)] with rows of d values.
ggml_tensor* cache_heads_view(ggml_context* ctx, ggml_tensor* t, int hd, int n, int n_heads, int d,
                              size_t first_row);

// Names a tensor and marks it for debug dumps.
ggml_tensor* mark_for_dump(ggml_tensor* t, const char* name);
// One pre-norm transformer encoder block over x [width, T]: attention with rotary positions
// from `pos` (null: none) and `mask` (F16, null: none), then a GELU-erf feed-forward.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const MoonshineEncBlock& b, const AttnShape& shape,
                           ggml_tensor* pos, ggml_tensor* mask, bool flash);
// The encoder's final norm ("enc.final", the output) and its graph; null when the graph
// cannot be created ("<family> encoder: ggml_new_graph_custom failed").
ggml_cgraph* finish_encoder_graph(ggml_context* ctx, ggml_tensor* x, ggml_tensor* final_norm, const char* family,
                                  ggml_tensor*& final_out);

struct EncoderGraph {
    ggml_tensor* input = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* audio_in = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* groupnorm_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* conv3_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* final_out = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0;
};

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* encoder_out = nullptr;
    ggml_tensor* causal_mask = nullptr;
    ggml_tensor* output = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_ids = nullptr;
    ggml_tensor* pos_ids = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* self_mask = nullptr;
    ggml_tensor* cross_mask = nullptr;
    ggml_tensor* output = nullptr;
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph* graph = nullptr;
};

// What the cached decoder builders need of a family's decoder.
struct DecoderView {
    const char* family = k_family; // starts the builders' log lines
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* final_norm = nullptr;
    ggml_tensor* head = nullptr; // the token embedding when the head is tied
    const std::vector<MoonshineDecBlock>* blocks = nullptr;
    int d = 0;
    int ffn_dim = 0;
    AttnShape shape;
    // Which block outputs of a first step are named and marked for dumps (null: all).
    bool (*dump_block)(int layer, int n_layers) = nullptr;
};

DecoderView moonshine_decoder_view(const MoonshineWeights& w, const MoonshineHParams& hp);

// The builders below over any decoder view; the moonshine ones call them.
DecoderGraph build_cross_kv(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int t_enc,
                            const char* input_name);
DecoderGraph build_cached_decoder(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int n_tokens,
                                  int n_past, int t_enc, bool argmax, bool flash);
DecoderGraph build_cross_kv_batched(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int t_max,
                                    int n_batch);
StepGraph build_batched_step(ggml_context* ctx, const DecoderView& v, const MoonshineKvCache& cache, int max_n_kv,
                             int t_max, int n_batch, bool flash);

// Stem output length for n samples; 0 when the input is too short.
int encoder_t_enc(const MoonshineHParams& hp, int n_samples);

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int n_samples, bool flash);
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  const MoonshineKvCache& cache, int t_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           const MoonshineKvCache& cache, int max_n_kv, int t_enc, bool flash);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int t_max, int n_batch);
StepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                   const MoonshineKvCache& cache, int max_n_kv, int t_max, int n_batch, bool flash);

} // namespace transcribe::moonshine
