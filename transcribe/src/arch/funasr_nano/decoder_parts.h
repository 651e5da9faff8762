#pragma once
// The decoder block parameters and weights every decoder graph of the family hands to the
// causal-LM blocks.
#include "arch/funasr_nano/funasr_model.h"

namespace transcribe::funasr_nano {

inline causal_lm::BlockParams block_params(const DecoderHParams& d) {
    causal_lm::BlockParams p;
    p.n_head = d.n_heads;
    p.n_head_kv = d.n_kv_heads;
    p.head_dim = d.head_dim;
    p.n_ctx_orig = d.max_position_embeddings;
    p.rms_eps = d.rms_norm_eps;
    p.rope_theta = d.rope_theta;
    return p;
}

inline causal_lm::BlockView block_view(const DecBlock& l) {
    causal_lm::BlockView v;
    v.attn_norm = l.norm_attn;
    v.ffn_norm = l.norm_ffn;
    v.wq = l.q;
    v.wk = l.k;
    v.wv = l.v;
    v.wo = l.o;
    v.q_norm = l.q_norm;
    v.k_norm = l.k_norm;
    v.ffn_gate_up = l.gate_up;
    v.ffn_down = l.down;
    return v;
}

} // namespace transcribe::funasr_nano
