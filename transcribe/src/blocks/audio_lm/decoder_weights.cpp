/*
 * Binds each decoder block's weights by name and shape, then exposes them in two forms: a list of
 * gate/up pairs for packing, and the DecoderView the causal-LM blocks consume. Binding must finish
 * before gate_up_entries is used, and packing must finish before decoder_view is used. The view
 * carries only the packed gate_up tensor, not separate gate and up.
 */
#include "blocks/audio_lm/decoder_weights.h"

namespace transcribe::audio_lm {

bool bind_dec_blocks(TensorBinder& b, const DecGeometry& g, std::vector<DecBlock>& blocks,
                     const std::function<void(int layer, ggml_type gate, ggml_type up)>& mismatch) {
    const int64_t H = g.hidden, I = g.intermediate, hd = g.head_dim;
    // Grouped-query widths. For 16 heads, 8 kv heads and head_dim 128, q is [H, 2048] while k and
    // v are [H, 1024].
    const int64_t Q = g.n_heads * hd, K = g.n_kv_heads * hd;
    blocks.assign(size_t(g.n_layers), {});
    // Binding stops at the first failure, and later blocks keep null tensors.
    for (int i = 0; i < g.n_layers && b.ok(); ++i) {
        DecBlock& d = blocks[size_t(i)];
        auto n = [&](const char* rest) { return block_tensor("dec", i, rest); };
        d.norm_attn = b.f32(n("norm_attn.weight"), {H});
        d.norm_ffn = b.f32(n("norm_ffn.weight"), {H});
        d.q = b.mat(n("attn.q.weight"), {H, Q});
        d.k = b.mat(n("attn.k.weight"), {H, K});
        d.v = b.mat(n("attn.v.weight"), {H, K});
        d.o = b.mat(n("attn.o.weight"), {Q, H});
        if (g.qk_norm) {
            d.q_norm = b.f32(n("attn.q_norm.weight"), {hd});
            d.k_norm = b.f32(n("attn.k_norm.weight"), {hd});
        }
        d.gate = b.mat(n("ffn.gate.weight"), {H, I});
        d.up = b.mat(n("ffn.up.weight"), {H, I});
        d.down = b.mat(n("ffn.down.weight"), {I, H});
        // The type comparison runs only while binding still succeeds, so gate and up are non-null
        // here. A mismatch is reported and then turned into a binder failure.
        if (mismatch && b.ok() && d.gate->type != d.up->type) {
            mismatch(i, d.gate->type, d.up->type);
            b.fail();
        }
    }
    return b.ok();
}

std::vector<causal_lm::GateUpEntry> gate_up_entries(std::vector<DecBlock>& blocks) {
    std::vector<causal_lm::GateUpEntry> out;
    // Each entry holds the address of the block's gate_up slot so packing can fill it. These
    // addresses stay valid only while `blocks` is not resized.
    for (DecBlock& b : blocks) out.push_back({b.gate, b.up, &b.gate_up});
    return out;
}

causal_lm::DecoderView decoder_view(ggml_tensor* token_embd, ggml_tensor* output_norm,
                                    const std::vector<DecBlock>& blocks, const causal_lm::BlockParams& params) {
    causal_lm::DecoderView d;
    d.token_embd = token_embd;
    d.output_norm = output_norm;
    for (const DecBlock& b : blocks)
        d.blocks.push_back({b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down,
                            nullptr});
    d.params = params;
    return d;
}

} // namespace transcribe::audio_lm
