// Binds the moonshine tensor catalogue; shapes and element types are checked per tensor.
#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/weight_binder.h"

namespace transcribe::moonshine {

// Binds in a fixed order: the three-layer conv stem, the stem and final encoder norms, the encoder
// blocks, then the decoder's token embedding, final norm and blocks.
transcribe_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t de = hp.enc_d_model, dd = hp.dec_d_model;
    const auto& c = hp.conv_stem_channels;
    const auto& k = hp.conv_stem_kernel_sizes;
    WeightBinder b(ctx, k_family);
    // The first convolution takes a single input channel, and no bias is bound for it, unlike
    // conv1 and conv2.
    b.conv(w.conv0_w, "enc.conv.0.weight", k[0], 1, c[0]);
    b.conv(w.conv1_w, "enc.conv.1.weight", k[1], c[0], c[1]);
    b.f32(w.conv1_b, "enc.conv.1.bias", {c[1]});
    b.conv(w.conv2_w, "enc.conv.2.weight", k[2], c[1], c[2]);
    b.f32(w.conv2_b, "enc.conv.2.bias", {c[2]});
    b.f32(w.conv_norm_w, "enc.conv.norm.weight", {de});
    b.f32(w.conv_norm_b, "enc.conv.norm.bias", {de});
    b.f32(w.enc_final_norm, "enc.final_norm.weight", {de});
    bind_encoder_blocks(b, w.enc_blocks, hp.enc_n_layers, de, de, hp.enc_ffn_dim);
    b.mat(w.token_embd, "dec.token_embd.weight", dd, hp.dec_vocab_size);
    b.f32(w.dec_final_norm, "dec.final_norm.weight", {dd});
    bind_decoder_blocks(b, w.dec_blocks, hp.dec_n_layers, dd, hp.dec_ffn_dim);
    // b.ok() folds every failed bind into one GGUF load error. A null context was already turned
    // away with INVALID_ARGUMENT.
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::moonshine
