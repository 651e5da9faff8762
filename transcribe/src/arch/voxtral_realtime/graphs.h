#pragma once
// Compute graphs of the voxtral_realtime family. Builders only create tensors and a graph in
// the context they are given; a refused build logs one line and leaves the graph null.
#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/model.h"
#include "blocks/audio_lm/decoder_graphs.h"

namespace transcribe::voxtral_realtime {

struct FullEncoderBuild {
    ggml_tensor* mel_in = nullptr;    // "enc.mel.in" F32 {M, F}
    ggml_tensor* positions = nullptr; // "enc.positions" I32 {T_enc}
    ggml_tensor* mask = nullptr;      // "enc.attn_mask" F16 {T_enc, T_enc}
    ggml_tensor* output = nullptr;
    ggml_tensor* embedder_out = nullptr;
    ggml_tensor* enc_out = nullptr;
    ggml_tensor* proj_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_audio = 0;
};

struct EncoderBuildBatched {
    ggml_tensor* mel_in = nullptr;    // "enc.mel.in.batched" F32 {M, F, B}
    ggml_tensor* positions = nullptr; // "enc.positions.batched" I32 {T_enc}
    ggml_tensor* mask = nullptr;      // "enc.attn_mask.batched" F16 {T_enc, T_enc}, shared
    ggml_tensor* output = nullptr;    // "proj.out.batched" {H, N, B}
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_audio = 0;
    int32_t n_batch = 0;
};

// The taps (block outputs, final norm) are the dumps a debug run writes.
struct PrefillBuild : audio_lm::PrefillTaps {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* logits_all = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_prompt = 0;
};

// One decoder pass of `rows` positions against the cache: rows 1 is the step graph, more the
// speculative verify graph.
struct StepBuild {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* kv_idx = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* argmax = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t rows = 0;
    int32_t n_kv = 0;
};
using VerifyBuild = StepBuild;

// Flash attention only: B prompts of T_prompt positions in one pass.
struct PrefillBuildBatched {
    ggml_tensor* ids = nullptr;       // "dec.batched.input_ids" I32 {T, B}
    ggml_tensor* audio = nullptr;     // "dec.batched.audio_dense" F32 {H, B x T}
    ggml_tensor* keep = nullptr;      // every token embedding is kept: all ones {1, B x T}
    ggml_tensor* positions = nullptr; // "dec.batched.positions" I32 {T}
    ggml_tensor* mask = nullptr;      // "dec.batched.mask" F16 {T, T}
    ggml_tensor* kv_idx = nullptr;    // "dec.batched.kv_idx" I64 {T, B}
    ggml_tensor* last_idx = nullptr;  // "dec.batched.last_idx" I32 {1, B}
    ggml_tensor* argmax = nullptr;    // "dec.batched.argmax" I32 {B}
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_prompt = 0;
    int32_t n_batch = 0;
};

// Flash attention only: one position of each of B utterances.
struct StepBuildBatched {
    ggml_tensor* ids = nullptr;       // "step.batched.input_ids" I32 {B}
    ggml_tensor* audio = nullptr;     // "step.batched.audio_in" F32 {H, B}
    ggml_tensor* positions = nullptr; // "step.batched.position" I32 {B}
    ggml_tensor* kv_idx = nullptr;    // "step.batched.kv_idx" I64 {1, B}
    ggml_tensor* mask = nullptr;      // "step.batched.mask" F16 {n_kv, 1, 1, B}
    ggml_tensor* argmax = nullptr;    // "step.batched.argmax" I32 {B}
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;
};

// Embedder output frames for F mel frames.
inline int32_t encoder_frames(int32_t n_mel) { return int32_t((uint32_t(n_mel) - 2u) >> 1) + 1; }

FullEncoderBuild build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel_frames,
                                     bool flash);
EncoderBuildBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int n_mel_frames, int n_batch, bool flash);
PrefillBuild build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const causal_lm::KvCache& cache, ggml_tensor* ada, int n_prompt, bool flash,
                                 bool all_logits);
StepBuild build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada, int n_kv, bool flash);
VerifyBuild build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const causal_lm::KvCache& cache, ggml_tensor* ada, int n_rows, int n_kv, bool flash);
PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada, int n_prompt,
                                                int n_batch, bool flash);
StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada, int n_kv, int n_batch,
                                          bool flash);

// The feed-forward norm weights of every decoder layer for a delay of `delay` tokens.
transcribe_status compute_ada_scales(Session& s, const Model& m, int32_t delay);

} // namespace transcribe::voxtral_realtime
