// The weight catalogue: every tensor of a whisper model, looked up by name with its allowed
// types and shape so that a graph never meets a tensor it cannot use.
#include <cstdio>
#include <initializer_list>

#include "arch/whisper/whisper_model.h"

namespace transcribe::whisper {
namespace {

using weights::k_f32;
using weights::k_f32_f16;
using weights::k_matrix;

using Binder = weights::Binder;

// Binds decoder block i under names with %d replaced by i. Norms and biases must be k_f32, and
// projection and feed-forward matrices k_matrix. Shapes come from d and ff as passed.
void bind_decoder_block(Binder& b, int i, int64_t d, int64_t ff, WhisperDecBlock& e) {
    b.bind_layer(e.norm_self_w, "dec.blocks.%d.norm_self.weight", i, k_f32, {d});
    b.bind_layer(e.norm_self_b, "dec.blocks.%d.norm_self.bias", i, k_f32, {d});
    b.bind_layer(e.self_q_w, "dec.blocks.%d.self_attn.q.weight", i, k_matrix, {d, d});
    b.bind_layer(e.self_q_b, "dec.blocks.%d.self_attn.q.bias", i, k_f32, {d});
    // The key projections of self- and cross-attention bind only a weight; no key bias is looked
    // up, and WhisperDecBlock has no field for one.
    b.bind_layer(e.self_k_w, "dec.blocks.%d.self_attn.k.weight", i, k_matrix, {d, d});
    b.bind_layer(e.self_v_w, "dec.blocks.%d.self_attn.v.weight", i, k_matrix, {d, d});
    b.bind_layer(e.self_v_b, "dec.blocks.%d.self_attn.v.bias", i, k_f32, {d});
    b.bind_layer(e.self_out_w, "dec.blocks.%d.self_attn.out.weight", i, k_matrix, {d, d});
    b.bind_layer(e.self_out_b, "dec.blocks.%d.self_attn.out.bias", i, k_f32, {d});
    b.bind_layer(e.norm_cross_w, "dec.blocks.%d.norm_cross.weight", i, k_f32, {d});
    b.bind_layer(e.norm_cross_b, "dec.blocks.%d.norm_cross.bias", i, k_f32, {d});
    b.bind_layer(e.cross_q_w, "dec.blocks.%d.cross_attn.q.weight", i, k_matrix, {d, d});
    b.bind_layer(e.cross_q_b, "dec.blocks.%d.cross_attn.q.bias", i, k_f32, {d});
    b.bind_layer(e.cross_k_w, "dec.blocks.%d.cross_attn.k.weight", i, k_matrix, {d, d});
    b.bind_layer(e.cross_v_w, "dec.blocks.%d.cross_attn.v.weight", i, k_matrix, {d, d});
    b.bind_layer(e.cross_v_b, "dec.blocks.%d.cross_attn.v.bias", i, k_f32, {d});
    b.bind_layer(e.cross_out_w, "dec.blocks.%d.cross_attn.out.weight", i, k_matrix, {d, d});
    b.bind_layer(e.cross_out_b, "dec.blocks.%d.cross_attn.out.bias", i, k_f32, {d});
    b.bind_layer(e.norm_ffn_w, "dec.blocks.%d.norm_ffn.weight", i, k_f32, {d});
    b.bind_layer(e.norm_ffn_b, "dec.blocks.%d.norm_ffn.bias", i, k_f32, {d});
    // Each feed-forward bias has as many values as the second dimension of its weight: ff for fc1,
    // d for fc2.
    b.bind_layer(e.fc1_w, "dec.blocks.%d.ffn.fc1.weight", i, k_matrix, {d, ff});
    b.bind_layer(e.fc1_b, "dec.blocks.%d.ffn.fc1.bias", i, k_f32, {ff});
    b.bind_layer(e.fc2_w, "dec.blocks.%d.ffn.fc2.weight", i, k_matrix, {ff, d});
    b.bind_layer(e.fc2_b, "dec.blocks.%d.ffn.fc2.bias", i, k_f32, {d});
}

} // namespace

transcribe_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    // A null context returns before anything is touched, so w keeps its old contents.
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t de = hp.enc_d_model, d = hp.dec_d_model, M = hp.enc_num_mel_bins, N = hp.fe.n_fft;
    // Sized before binding because bind_decoder_block writes into dec_blocks by index; any earlier
    // entries are replaced with empty ones.
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
    Binder b(ctx, k_family);
    // The filterbank shape follows the FFT length: n_fft 400 needs 201 × M values, and the window
    // exactly n_fft values.
    b.bind(w.filterbank, "frontend.mel_filterbank", k_f32, {N / 2 + 1, M});
    b.bind(w.window, "frontend.window", k_f32, {N});
    // Both convolution weights accept the k_f32_f16 type set, unlike the other encoder tensors,
    // which must be k_f32; their first dimension is fixed at 3.
    b.bind(w.conv0_w, "enc.conv.0.weight", k_f32_f16, {3, M, de});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {de});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_f32_f16, {3, de, de});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {de});
    b.bind(w.enc_pos_emb, "enc.pos_emb.weight", k_f32, {de, hp.enc_max_source_positions});
    b.bind(w.enc_final_norm_w, "enc.final_norm.weight", k_f32, {de});
    b.bind(w.enc_final_norm_b, "enc.final_norm.bias", k_f32, {de});
    // The encoder blocks use a separate TensorBinder, tried only when every bind so far succeeded.
    // A failure there is folded into b with fail(), so one status covers both binders.
    if (b.ok()) {
        audio_lm::TensorBinder blocks(ctx, k_family);
        if (!audio_lm::bind_enc_blocks(blocks, hp.enc_n_layers, de, hp.enc_ffn_dim, false, w.enc_blocks)) b.fail();
    }
    // The decoder tensors are bound whatever the encoder outcome; only b.ok() at the end decides
    // the status.
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {d, hp.dec_vocab_size});
    b.bind(w.dec_pos_emb, "dec.pos_emb.weight", k_f32, {d, hp.dec_max_target_positions});
    b.bind(w.dec_final_norm_w, "dec.final_norm.weight", k_f32, {d});
    b.bind(w.dec_final_norm_b, "dec.final_norm.bias", k_f32, {d});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_decoder_block(b, i, d, hp.dec_ffn_dim, w.dec_blocks[size_t(i)]);
    // Any failed bind makes the result GGUF_LOAD_ERROR, and tensors already bound stay in w.
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::whisper
