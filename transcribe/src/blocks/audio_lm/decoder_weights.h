#pragma once
// The decoder blocks both audio-language families bind, pack and hand to the causal-LM blocks.
#include <functional>
#include <vector>

#include "blocks/audio_lm/tensor_binder.h"
#include "blocks/causal_lm_decoder.h"
#include "blocks/causal_lm_gate_up.h"

namespace transcribe::audio_lm {

struct DecBlock {
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* norm_ffn = nullptr;
    ggml_tensor* q = nullptr;
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;
    ggml_tensor* o = nullptr;
    ggml_tensor* q_norm = nullptr;
    ggml_tensor* k_norm = nullptr;
    ggml_tensor* gate = nullptr;
    ggml_tensor* up = nullptr;
    ggml_tensor* down = nullptr;
    ggml_tensor* gate_up = nullptr; // filled at load: gate rows, then up rows
};

struct DecGeometry {
    int64_t hidden = 0, intermediate = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0;
    int n_layers = 0;
    bool qk_norm = true; // per-head query/key norms; without them q_norm and k_norm stay null
};

// "dec.blocks.%d.*"; `mismatch` logs a block whose gate and up differ in type (without one, the
// types are not compared: a model that never packs them may mix them).
bool bind_dec_blocks(TensorBinder& b, const DecGeometry& g, std::vector<DecBlock>& blocks,
                     const std::function<void(int layer, ggml_type gate, ggml_type up)>& mismatch);
std::vector<causal_lm::GateUpEntry> gate_up_entries(std::vector<DecBlock>& blocks);
causal_lm::DecoderView decoder_view(ggml_tensor* token_embd, ggml_tensor* output_norm,
                                    const std::vector<DecBlock>& blocks, const causal_lm::BlockParams& params);

} // namespace transcribe::audio_lm
