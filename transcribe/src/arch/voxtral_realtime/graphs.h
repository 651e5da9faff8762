#pragma once
// Compute graphs of the voxtral_realtime family. Builders only create tensors and a graph in
// the context they are given; a refused build logs one line and leaves the graph null.
#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/model.h"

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

struct PrefillBuild {
    ggml_tensor* ids = nullptr;
    ggml_tensor* audio = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_mid_out = nullptr;
    ggml_tensor* block_last_out = nullptr;
    ggml_tensor* out_before_head = nullptr;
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

// Embedder output frames for F mel frames.
inline int32_t encoder_frames(int32_t n_mel) { return int32_t((uint32_t(n_mel) - 2u) >> 1) + 1; }

FullEncoderBuild build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel_frames,
                                     bool flash);
PrefillBuild build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const causal_lm::KvCache& cache, ggml_tensor* ada, int n_prompt, bool flash,
                                 bool all_logits);
StepBuild build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada, int n_kv, bool flash);
VerifyBuild build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                               const causal_lm::KvCache& cache, ggml_tensor* ada, int n_rows, int n_kv, bool flash);

// The feed-forward norm weights of every decoder layer for a delay of `delay` tokens.
transcribe_status compute_ada_scales(Session& s, const Model& m, int32_t delay);

} // namespace transcribe::voxtral_realtime
