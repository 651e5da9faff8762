// Binding the granite_speech tensors.
#include <cstdio>

#include "arch/granite/granite_model.h"
#include "arch/granite/granite_binder.h"
#include "debug/log.h"

namespace transcribe::granite {

using namespace granite_conformer::binder;

namespace {

// Binds one Q-former block from tensors named proj.qformer.blocks.<i>.<part>, each checked for
// type and shape. Self-attention and output projections are Q x Q. Cross-attention keys and values
// map the encoder width Qe to Q, and the FFN runs Q to Qi and back.
void bind_proj_block(Binder& b, int i, const GraniteHParams& hp, ProjBlock& p) {
    const int64_t Q = hp.prj_hidden, Qi = hp.prj_intermediate, Qe = hp.prj_encoder_hidden;
    char name[128];
    // Formats the full tensor name into the shared buffer before each lookup.
    auto at = [&](const char* part, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> ne) {
        std::snprintf(name, sizeof(name), "proj.qformer.blocks.%d.%s", i, part);
        return b.get(name, types, ne);
    };
    p.sa_q_w = at("self_attn.q.weight", k_matrix, {Q, Q});
    p.sa_q_b = at("self_attn.q.bias", k_f32, {Q});
    p.sa_k_w = at("self_attn.k.weight", k_matrix, {Q, Q});
    p.sa_k_b = at("self_attn.k.bias", k_f32, {Q});
    p.sa_v_w = at("self_attn.v.weight", k_matrix, {Q, Q});
    p.sa_v_b = at("self_attn.v.bias", k_f32, {Q});
    p.sa_o_w = at("self_attn.out.weight", k_matrix, {Q, Q});
    p.sa_o_b = at("self_attn.out.bias", k_f32, {Q});
    p.norm_sa_w = at("norm_self_attn.weight", k_f32, {Q});
    p.norm_sa_b = at("norm_self_attn.bias", k_f32, {Q});
    p.ca_q_w = at("cross_attn.q.weight", k_matrix, {Q, Q});
    p.ca_q_b = at("cross_attn.q.bias", k_f32, {Q});
    p.ca_k_w = at("cross_attn.k.weight", k_matrix, {Qe, Q});
    p.ca_k_b = at("cross_attn.k.bias", k_f32, {Q});
    p.ca_v_w = at("cross_attn.v.weight", k_matrix, {Qe, Q});
    p.ca_v_b = at("cross_attn.v.bias", k_f32, {Q});
    p.ca_o_w = at("cross_attn.out.weight", k_matrix, {Q, Q});
    p.ca_o_b = at("cross_attn.out.bias", k_f32, {Q});
    p.norm_ca_w = at("norm_cross_attn.weight", k_f32, {Q});
    p.norm_ca_b = at("norm_cross_attn.bias", k_f32, {Q});
    p.up_w = at("ffn.up.weight", k_matrix, {Q, Qi});
    p.up_b = at("ffn.up.bias", k_f32, {Qi});
    p.down_w = at("ffn.down.weight", k_matrix, {Qi, Q});
    p.down_b = at("ffn.down.bias", k_f32, {Q});
    p.norm_ffn_w = at("norm_ffn.weight", k_f32, {Q});
    p.norm_ffn_b = at("norm_ffn.bias", k_f32, {Q});
}

} // namespace

// Binds every granite_speech tensor in a fixed sequence. The sequence is the encoder input linear,
// the CTC and bypass pair, the conformer blocks, the projector query, linear, norm and blocks,
// then the decoder embeddings, blocks and output. Any failed lookup leaves b.ok false, and the
// whole call then reports a load error.
transcribe_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Binder b{ctx, k_family};
    const int64_t D = hp.enc_hidden, O = hp.enc_output_dim, Q = hp.prj_hidden, H = hp.dec_hidden, V = hp.dec_vocab_size;
    w.input_w = b.get("enc.input_linear.weight", k_matrix, {hp.enc_input_dim, D});
    w.input_b = b.get("enc.input_linear.bias", k_f32, {D});
    w.ctc_w = b.get("enc.ctc_proj.weight", k_matrix, {D, O});
    w.ctc_b = b.get("enc.ctc_proj.bias", k_f32, {O});
    w.bypass_w = b.get("enc.ctc_bypass.weight", k_matrix, {O, D});
    w.bypass_b = b.get("enc.ctc_bypass.bias", k_f32, {D});
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    const BlockNames names;
    // The relative-position table has 2 * enc_max_pos_emb + 1 rows, for example 401 for 200; the
    // FFN and conv widths are D times their multipliers.
    const BlockDims dims{D, D * hp.enc_ff_mult, D, hp.enc_head_dim, 2 * int64_t(hp.enc_max_pos_emb) + 1,
                         D * hp.enc_conv_expansion, hp.enc_conv_kernel, true};
    // Block loops stop as soon as a lookup has failed; later single lookups still run, but the
    // result remains an error.
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) bind_block(b, i, names, dims, w.enc_blocks[size_t(i)]);
    w.query = b.get("proj.query", k_matrix, {Q, 3, 1});
    w.proj_w = b.get("proj.linear.weight", k_matrix, {Q, H});
    w.proj_b = b.get("proj.linear.bias", k_f32, {H});
    w.final_norm_w = b.get("proj.qformer.final_norm.weight", k_f32, {Q});
    w.final_norm_b = b.get("proj.qformer.final_norm.bias", k_f32, {Q});
    w.proj_blocks.assign(size_t(hp.prj_n_layers), {});
    for (int i = 0; i < hp.prj_n_layers && b.ok; ++i) bind_proj_block(b, i, hp, w.proj_blocks[size_t(i)]);
    w.token_embd = b.get("dec.token_embd.weight", k_matrix, {H, V});
    // Decoder blocks use their own binder and run only if everything before succeeded; their
    // result replaces b.ok.
    if (b.ok) {
        audio_lm::TensorBinder blocks(ctx, k_family);
        const audio_lm::DecGeometry geo{H, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, false};
        b.ok = audio_lm::bind_dec_blocks(blocks, geo, w.dec_blocks, [](int i, ggml_type, ggml_type) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: ffn gate/up dtype mismatch at dec layer %d", i);
        });
    }
    w.output_norm = b.get("dec.output_norm.weight", k_f32, {H});
    // With tied embeddings no separate output matrix is bound, and w.output is left unset here.
    if (!hp.dec_tie_embeddings) w.output = b.get("dec.output.weight", k_matrix, {H, V});
    return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::granite
