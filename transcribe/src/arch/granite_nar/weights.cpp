// Binding the granite_speech_nar tensors.
#include <cstdio>

#include "arch/granite/granite_binder.h"
#include "arch/granite_nar/granite_nar_model.h"

namespace transcribe::granite_nar {

using namespace granite_conformer::binder;

namespace {

// Accepts float, bfloat16 or half types, for the learned query and window-position tables bound
// below.
constexpr std::initializer_list<ggml_type> k_table = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

// Binds one projector block under "prj.blocks.<i>.". Shapes are in ggml order with input width
// first, so fc1 maps Q to Qf and fc2 maps back; with Q 1024 and ratio 4, Qf is 4096.
void bind_proj_block(Binder& b, int i, const GraniteNarHParams& hp, ProjBlock& p) {
    const int64_t Q = hp.prj_hidden, Qf = int64_t(hp.prj_mlp_ratio) * Q;
    char name[128];
    // Each call rewrites the shared name buffer before looking up the tensor.
    auto at = [&](const char* part, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> ne) {
        std::snprintf(name, sizeof(name), "prj.blocks.%d.%s", i, part);
        return b.get(name, types, ne);
    };
    p.norm_attn_w = at("norm_attn.weight", k_f32, {Q});
    p.norm_attn_b = at("norm_attn.bias", k_f32, {Q});
    p.q_w = at("cross_attn_q.weight", k_matrix, {Q, Q});
    p.q_b = at("cross_attn_q.bias", k_f32, {Q});
    p.k_w = at("cross_attn_k.weight", k_matrix, {Q, Q});
    p.k_b = at("cross_attn_k.bias", k_f32, {Q});
    p.v_w = at("cross_attn_v.weight", k_matrix, {Q, Q});
    p.v_b = at("cross_attn_v.bias", k_f32, {Q});
    p.o_w = at("cross_attn_o.weight", k_matrix, {Q, Q});
    p.o_b = at("cross_attn_o.bias", k_f32, {Q});
    p.norm_ffn_w = at("norm_ffn.weight", k_f32, {Q});
    p.norm_ffn_b = at("norm_ffn.bias", k_f32, {Q});
    p.fc1_w = at("ffn_fc1.weight", k_matrix, {Q, Qf});
    p.fc1_b = at("ffn_fc1.bias", k_f32, {Qf});
    p.fc2_w = at("ffn_fc2.weight", k_matrix, {Qf, Q});
    p.fc2_b = at("ffn_fc2.bias", k_f32, {Q});
}

} // namespace

// Binds every tensor the encoder, projector and decoder graphs read. The first failed lookup
// clears b.ok, the loops stop at their next check, and the result becomes a load error.
transcribe_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Binder b{ctx, k_family};
    const int64_t H = hp.enc_hidden, O = hp.enc_output_dim, Q = hp.prj_hidden, Ed = hp.prj_encoder_dim;
    w.input_w = b.get("enc.input_linear.weight", k_matrix, {hp.enc_input_dim, H});
    w.input_b = b.get("enc.input_linear.bias", k_f32, {H});
    w.ctc_w = b.get("enc.ctc_proj.weight", k_matrix, {H, O});
    w.ctc_b = b.get("enc.ctc_proj.bias", k_f32, {O});
    w.bypass_w = b.get("enc.ctc_bypass.weight", k_matrix, {O, H});
    w.bypass_b = b.get("enc.ctc_bypass.bias", k_f32, {H});
    // The BPE draft head is bound only when the keys give it a width; otherwise the draft is empty
    // at run time.
    if (hp.bpe_output_dim > 0) {
        w.bpe_w = b.get("enc.ctc_bpe.weight", k_matrix, {H, hp.bpe_output_dim});
        w.bpe_b = b.get("enc.ctc_bpe.bias", k_f32, {hp.bpe_output_dim});
    }
    BlockNames names;
    names.ff1_up = "ff1_up";
    names.ff1_down = "ff1_down";
    names.ff2_up = "ff2_up";
    names.ff2_down = "ff2_down";
    names.attn_q = "attn_q";
    names.attn_kv = "attn_kv";
    names.attn_out = "attn_out";
    names.rel_pos = "attn_rel_pos_emb";
    names.pw1 = "conv_pointwise1";
    names.dw = "conv_depthwise";
    names.bn = "conv_bn";
    names.pw2 = "conv_pointwise2";
    const int64_t A = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
    // The relative-position table spans offsets from -max to +max, so a max_pos_emb of 512 needs
    // 1025 rows.
    const BlockDims dims{H, H * hp.enc_ff_mult, A, hp.enc_head_dim, 2 * int64_t(hp.enc_max_pos_emb) + 1,
                         H * hp.enc_conv_expansion, hp.enc_conv_kernel, true};
    // Sized up front so each bind_block call fills its own slot; blocks after a failure stay
    // default.
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) bind_block(b, i, names, dims, w.enc_blocks[size_t(i)]);
    // The input width is Ed for each of the prj_num_encoder_layers encoder layers fed in: 1024 × 4
    // gives 4096.
    w.layer_proj_w = b.get("prj.layer_projector.weight", k_matrix, {Ed * hp.prj_num_encoder_layers, Q});
    w.layer_proj_b = b.get("prj.layer_projector.bias", k_f32, {Q});
    w.out_norm_w = b.get("prj.out_norm.weight", k_f32, {Q});
    w.out_norm_b = b.get("prj.out_norm.bias", k_f32, {Q});
    w.out_linear_w = b.get("prj.out_linear.weight", k_matrix, {Q, hp.prj_llm_dim});
    w.out_linear_b = b.get("prj.out_linear.bias", k_f32, {hp.prj_llm_dim});
    // There is one query per token of a window, so block 15 with downsample rate 5 gives 3
    // queries. The positions table has one row per frame of the block.
    w.query = b.get("prj.query", k_table, {Q, hp.prj_block_size / hp.prj_downsample_rate, 1});
    w.window_positions = b.get("prj.window_positions", k_table, {Q, hp.prj_block_size, 1});
    char name[128];
    for (int i = 0; i < hp.prj_num_encoder_layers && b.ok; ++i) {
        std::snprintf(name, sizeof(name), "prj.layer_norms.%d.weight", i);
        w.layer_norm_w.push_back(b.get(name, k_f32, {Ed}));
        std::snprintf(name, sizeof(name), "prj.layer_norms.%d.bias", i);
        w.layer_norm_b.push_back(b.get(name, k_f32, {Ed}));
    }
    w.proj_blocks.assign(size_t(hp.prj_n_layers), {});
    for (int i = 0; i < hp.prj_n_layers && b.ok; ++i) bind_proj_block(b, i, hp, w.proj_blocks[size_t(i)]);
    w.token_embd = b.get("dec.token_embd.weight", k_matrix, {hp.text_hidden, hp.text_vocab_size});
    // Decoder blocks go through a separate audio_lm binder, which runs only if all earlier tensors
    // bound; its result becomes the final b.ok.
    if (b.ok) {
        audio_lm::TensorBinder blocks(ctx, k_family);
        const audio_lm::DecGeometry geo{hp.text_hidden, hp.text_intermediate, hp.text_n_heads, hp.text_n_kv_heads,
                                        hp.text_head_dim,   hp.text_n_layers,      false};
        b.ok = audio_lm::bind_dec_blocks(blocks, geo, w.dec_blocks, nullptr);
    }
    w.output_norm = b.get("dec.output_norm.weight", k_f32, {hp.text_hidden});
    return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::granite_nar
