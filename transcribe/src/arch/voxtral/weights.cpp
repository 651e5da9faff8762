// The weight catalogue: every tensor of a voxtral model, looked up by name with its allowed
// types and shape so that a graph never meets a tensor it cannot use.
#include <cstdio>
#include <initializer_list>

#include "arch/voxtral/voxtral_model.h"
#include "debug/log.h"

namespace transcribe::voxtral {
namespace {

using weights::k_f32;
using weights::k_f32_f16;
using weights::k_matrix;

using Binder = weights::Binder;

void bind_decoder_block(Binder& b, int i, const VoxtralHParams& hp, VoxtralDecBlock& e) {
    const int64_t H = hp.dec_hidden, G = hp.dec_intermediate;
    const int64_t q = int64_t(hp.dec_n_heads) * hp.dec_head_dim, kv = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim;
    b.bind_layer(e.norm_attn, "dec.blocks.%d.norm_attn.weight", i, k_f32, {H});
    b.bind_layer(e.norm_ffn, "dec.blocks.%d.norm_ffn.weight", i, k_f32, {H});
    b.bind_layer(e.q, "dec.blocks.%d.attn.q.weight", i, k_matrix, {H, q});
    b.bind_layer(e.k, "dec.blocks.%d.attn.k.weight", i, k_matrix, {H, kv});
    b.bind_layer(e.v, "dec.blocks.%d.attn.v.weight", i, k_matrix, {H, kv});
    b.bind_layer(e.o, "dec.blocks.%d.attn.o.weight", i, k_matrix, {q, H});
    b.bind_layer(e.gate, "dec.blocks.%d.ffn.gate.weight", i, k_matrix, {H, G});
    b.bind_layer(e.up, "dec.blocks.%d.ffn.up.weight", i, k_matrix, {H, G});
    b.bind_layer(e.down, "dec.blocks.%d.ffn.down.weight", i, k_matrix, {G, H});
    if (b.ok() && e.gate->type != e.up->type) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                int(e.gate->type), int(e.up->type));
        b.fail();
    }
}

} // namespace

transcribe_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, P = hp.enc_max_source_positions;
    const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size;
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    Binder b(ctx, k_family);
    b.bind(w.conv0_w, "enc.conv.0.weight", k_f32_f16, {3, M, D});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_f32_f16, {3, D, D});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    b.bind(w.enc_pos_emb, "enc.pos_emb.weight", k_f32, {D, P});
    b.bind(w.ln_post_w, "enc.ln_post.weight", k_f32, {D});
    b.bind(w.ln_post_b, "enc.ln_post.bias", k_f32, {D});
    if (b.ok()) {
        audio_lm::TensorBinder blocks(ctx, k_family);
        if (!audio_lm::bind_enc_blocks(blocks, hp.enc_n_layers, D, hp.enc_ffn_dim, false, w.enc_blocks)) b.fail();
    }
    b.bind(w.proj1, "proj.linear_1.weight", k_matrix, {hp.proj_input_dim, H});
    b.bind(w.proj2, "proj.linear_2.weight", k_matrix, {H, H});
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {H, V});
    b.bind(w.output, "dec.output.weight", k_matrix, {H, V});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_decoder_block(b, i, hp, w.dec_blocks[size_t(i)]);
    b.bind(w.output_norm, "dec.output_norm.weight", k_f32, {H});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

causal_lm::BlockParams block_params(const VoxtralHParams& hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_head_kv = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_positions;
    p.rms_eps = hp.dec_rms_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

causal_lm::BlockView block_view(const VoxtralWeights& w, int layer) {
    const VoxtralDecBlock& b = w.dec_blocks[size_t(layer)];
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.ffn_gate_up = b.gate_up;
    v.ffn_down = b.down;
    return v;
}

} // namespace transcribe::voxtral
