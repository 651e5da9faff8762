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

} // namespace

// Each bind looks a tensor up by name and checks it against the allowed types and a shape given
// innermost dimension first, so {3, M, D} is a width-3 kernel from M mel bins to D channels; any
// failure leaves the binder failed, and the call then returns GGUF_LOAD_ERROR.
transcribe_status build_voxtral_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, P = hp.enc_max_source_positions;
    const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size;
    Binder b(ctx, k_family);
    b.bind(w.conv0_w, "enc.conv.0.weight", k_f32_f16, {3, M, D});
    b.bind(w.conv0_b, "enc.conv.0.bias", k_f32, {D});
    b.bind(w.conv1_w, "enc.conv.1.weight", k_f32_f16, {3, D, D});
    b.bind(w.conv1_b, "enc.conv.1.bias", k_f32, {D});
    b.bind(w.enc_pos_emb, "enc.pos_emb.weight", k_f32, {D, P});
    b.bind(w.ln_post_w, "enc.ln_post.weight", k_f32, {D});
    b.bind(w.ln_post_b, "enc.ln_post.bias", k_f32, {D});
    // The encoder blocks are bound only when every tensor before them succeeded; a block failure
    // is folded into the same binder.
    if (b.ok()) {
        audio_lm::TensorBinder blocks(ctx, k_family);
        if (!audio_lm::bind_enc_blocks(blocks, hp.enc_n_layers, D, hp.enc_ffn_dim, false, w.enc_blocks)) b.fail();
    }
    // The projector maps proj_input_dim inputs to H, then H to H.
    b.bind(w.proj1, "proj.linear_1.weight", k_matrix, {hp.proj_input_dim, H});
    b.bind(w.proj2, "proj.linear_2.weight", k_matrix, {H, H});
    // The embedding table and the output head are separate tensors of the same H x V shape.
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {H, V});
    b.bind(w.output, "dec.output.weight", k_matrix, {H, V});
    if (b.ok()) {
        audio_lm::TensorBinder blocks(ctx, k_family);
        const audio_lm::DecGeometry geo{H, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers, false};
        // A gate/up type mismatch is logged with its layer and both ggml type numbers, and fails
        // the whole load.
        if (!audio_lm::bind_dec_blocks(blocks, geo, w.dec_blocks, [](int i, ggml_type gate, ggml_type up) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                        int(gate), int(up));
            }))
            b.fail();
    }
    b.bind(w.output_norm, "dec.output_norm.weight", k_f32, {H});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Starts from the shared audio-language view and then swaps in w.output, so logits come from the
// separate head rather than the embedding table.
causal_lm::DecoderView decoder_view(const VoxtralWeights& w, const VoxtralHParams& hp) {
    causal_lm::DecoderView d = audio_lm::decoder_view(
        w.token_embd, w.output_norm, w.dec_blocks,
        {hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_positions, hp.dec_rms_eps, hp.dec_rope_theta});
    d.output = w.output;
    return d;
}

} // namespace transcribe::voxtral
