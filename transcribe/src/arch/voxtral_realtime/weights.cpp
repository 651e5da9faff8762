// The weight catalogue of a voxtral_realtime model: every tensor looked up by name with its
// allowed types and shape so that a graph never meets a tensor it cannot use.
#include <initializer_list>

#include "arch/voxtral_realtime/model.h"
#include "debug/log.h"

namespace transcribe::voxtral_realtime {
namespace {

using weights::k_f32;
using weights::k_f32_f16;
using weights::k_matrix;

using Binder = weights::Binder;

// Fails the whole binding when a layer's ffn gate and up weights were loaded with different types;
// it acts only while the binder has no failure yet, so one bad file logs its first problem, and
// b.fail() makes build_weights return a load error.
void check_gate_up(Binder& b, const char* which, int i, const ggml_tensor* gate, const ggml_tensor* up) {
    if (b.ok() && gate->type != up->type) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral_realtime: %s ffn gate/up dtype mismatch at layer %d", which, i);
        b.fail();
    }
}

// Binds one encoder layer, where D is the model width, F the ffn width and A the attention width
// (heads times head size). The q, k and v projections map D to A and out maps A back to D, while k
// has no bias bound and q, v, out and down do.
void bind_encoder_block(Binder& b, int i, const HParams& hp, EncBlock& e) {
    // Widening to int64_t before the multiply keeps heads times head size from overflowing int.
    const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, A = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
    b.bind_layer(e.norm_attn, "enc.blocks.%d.norm_attn.weight", i, k_f32, {D});
    b.bind_layer(e.q_w, "enc.blocks.%d.attn.q.weight", i, k_matrix, {D, A});
    b.bind_layer(e.q_b, "enc.blocks.%d.attn.q.bias", i, k_f32, {A});
    b.bind_layer(e.k_w, "enc.blocks.%d.attn.k.weight", i, k_matrix, {D, A});
    b.bind_layer(e.v_w, "enc.blocks.%d.attn.v.weight", i, k_matrix, {D, A});
    b.bind_layer(e.v_b, "enc.blocks.%d.attn.v.bias", i, k_f32, {A});
    b.bind_layer(e.out_w, "enc.blocks.%d.attn.out.weight", i, k_matrix, {A, D});
    b.bind_layer(e.out_b, "enc.blocks.%d.attn.out.bias", i, k_f32, {D});
    b.bind_layer(e.norm_ffn, "enc.blocks.%d.norm_ffn.weight", i, k_f32, {D});
    b.bind_layer(e.gate, "enc.blocks.%d.ffn.gate.weight", i, k_matrix, {D, F});
    b.bind_layer(e.up, "enc.blocks.%d.ffn.up.weight", i, k_matrix, {D, F});
    b.bind_layer(e.down, "enc.blocks.%d.ffn.down.weight", i, k_matrix, {F, D});
    b.bind_layer(e.down_b, "enc.blocks.%d.ffn.down.bias", i, k_f32, {D});
    check_gate_up(b, "enc", i, e.gate, e.up);
}

// Binds one decoder layer with no biases: q is n_heads*head_dim wide while k and v use
// n_kv_heads*head_dim, so with 32 heads, 8 kv heads and head size 128, q is 4096 wide and k/v
// 1024. ada.linear_1 and ada.linear_2 map H to ada_hidden and back to H.
void bind_decoder_block(Binder& b, int i, const HParams& hp, DecBlock& e) {
    const int64_t H = hp.dec_hidden, G = hp.dec_intermediate, A = hp.ada_hidden;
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
    b.bind_layer(e.ada1, "dec.blocks.%d.ada.linear_1.weight", i, k_matrix, {H, A});
    b.bind_layer(e.ada2, "dec.blocks.%d.ada.linear_2.weight", i, k_matrix, {A, H});
    check_gate_up(b, "dec", i, e.gate, e.up);
}

} // namespace

// Every tensor is asked for even after a failure, because the Binder keeps the failure state and
// the result is read once at the end. The block vectors are sized first so each layer index has a
// slot to fill.
transcribe_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, H = hp.dec_hidden, V = hp.dec_vocab_size;
    // assign with {} also clears blocks left over from an earlier build.
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    Binder b(ctx, k_family);
    b.bind(w.conv0_w, "enc.conv.0.weight", k_f32_f16, {3, M, D});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_f32_f16, {3, D, D});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    b.bind(w.final_norm, "enc.final_norm.weight", k_f32, {D});
    for (int i = 0; i < hp.enc_n_layers; ++i) bind_encoder_block(b, i, hp, w.enc_blocks[size_t(i)]);
    b.bind(w.proj1, "proj.linear_1.weight", k_matrix, {hp.proj_input_dim, H});
    b.bind(w.proj2, "proj.linear_2.weight", k_matrix, {H, H});
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {H, V});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_decoder_block(b, i, hp, w.dec_blocks[size_t(i)]);
    b.bind(w.output_norm, "dec.output_norm.weight", k_f32, {H});
    // The integer half of time_embed_dim, so a dimension of 7 expects 3 frequencies.
    b.bind(w.inv_freq, "dec.time_embed.inv_freq", k_f32, {int64_t(hp.time_embed_dim / 2)});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::voxtral_realtime
