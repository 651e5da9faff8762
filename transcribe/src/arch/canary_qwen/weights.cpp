// The weight catalogue: the FastConformer encoder's tensors through the shared binder, then
// the projection and the language model, each looked up with its allowed types and shape.
#include "arch/canary_qwen/canary_qwen_model.h"

namespace transcribe::canary_qwen {
namespace {

constexpr auto& k_f32 = fastconformer::k_types_f32;
constexpr auto& k_matrix = fastconformer::k_types_matrix;

void bind_decoder_block(weights::Binder& b, int i, const CanaryQwenHParams& hp, DecBlockSlots& e) {
    const int64_t H = hp.dec_hidden, G = hp.dec_intermediate, Hd = hp.dec_head_dim;
    const int64_t kv = int64_t(hp.dec_n_kv_heads) * Hd;
    b.bind_layer(e.norm_attn, "dec.blocks.%d.norm_attn.weight", i, k_f32, {H});
    b.bind_layer(e.norm_ffn, "dec.blocks.%d.norm_ffn.weight", i, k_f32, {H});
    b.bind_layer(e.q, "dec.blocks.%d.attn.q.weight", i, k_matrix, {H, H});
    b.bind_layer(e.k, "dec.blocks.%d.attn.k.weight", i, k_matrix, {H, kv});
    b.bind_layer(e.v, "dec.blocks.%d.attn.v.weight", i, k_matrix, {H, kv});
    b.bind_layer(e.o, "dec.blocks.%d.attn.o.weight", i, k_matrix, {H, H});
    b.bind_layer(e.q_norm, "dec.blocks.%d.attn.q_norm.weight", i, k_f32, {Hd});
    b.bind_layer(e.k_norm, "dec.blocks.%d.attn.k_norm.weight", i, k_f32, {Hd});
    b.bind_layer(e.gate, "dec.blocks.%d.ffn.gate.weight", i, k_matrix, {H, G});
    b.bind_layer(e.up, "dec.blocks.%d.ffn.up.weight", i, k_matrix, {H, G});
    b.bind_layer(e.down, "dec.blocks.%d.ffn.down.weight", i, k_matrix, {G, H});
}

} // namespace

transcribe_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = fastconformer::bind_encoder_weights(ctx, hp.encoder, hp.fe.num_mels, "", k_family, w.enc);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t D = hp.encoder.d_model, P = hp.output_dim, H = hp.dec_hidden, V = hp.dec_vocab_size;
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    weights::Binder b(ctx, k_family);
    b.bind(w.proj_w, "enc.proj.weight", k_matrix, {D, P});
    b.bind(w.proj_b, "enc.proj.bias", k_f32, {P});
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {H, V});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_decoder_block(b, i, hp, w.dec_blocks[size_t(i)]);
    b.bind(w.output_norm, "dec.output_norm.weight", k_f32, {H});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::canary_qwen
