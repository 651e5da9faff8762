// The weight catalogue: the FastConformer encoder through the shared binder, the optional
// encoder-decoder projection, then the decoder's embeddings, layers and head.
#include "arch/canary/canary_model.h"
#include "debug/log.h"

namespace transcribe::canary {
namespace {

constexpr auto& k_f32 = fastconformer::k_types_f32;
constexpr auto& k_matrix = fastconformer::k_types_matrix;

void bind_layer(weights::Binder& b, int i, int64_t H, int64_t F, encdec::DecoderLayer& l) {
    b.bind_layer(l.norm_self_w, "dec.layer.%d.norm1.weight", i, k_f32, {H});
    b.bind_layer(l.norm_self_b, "dec.layer.%d.norm1.bias", i, k_f32, {H});
    b.bind_layer(l.self_q_w, "dec.layer.%d.self_attn.q.weight", i, k_matrix, {H, H});
    b.bind_layer(l.self_q_b, "dec.layer.%d.self_attn.q.bias", i, k_f32, {H});
    b.bind_layer(l.self_k_w, "dec.layer.%d.self_attn.k.weight", i, k_matrix, {H, H});
    b.bind_layer(l.self_k_b, "dec.layer.%d.self_attn.k.bias", i, k_f32, {H});
    b.bind_layer(l.self_v_w, "dec.layer.%d.self_attn.v.weight", i, k_matrix, {H, H});
    b.bind_layer(l.self_v_b, "dec.layer.%d.self_attn.v.bias", i, k_f32, {H});
    b.bind_layer(l.self_out_w, "dec.layer.%d.self_attn.o.weight", i, k_matrix, {H, H});
    b.bind_layer(l.self_out_b, "dec.layer.%d.self_attn.o.bias", i, k_f32, {H});
    b.bind_layer(l.norm_cross_w, "dec.layer.%d.norm2.weight", i, k_f32, {H});
    b.bind_layer(l.norm_cross_b, "dec.layer.%d.norm2.bias", i, k_f32, {H});
    b.bind_layer(l.cross_q_w, "dec.layer.%d.cross_attn.q.weight", i, k_matrix, {H, H});
    b.bind_layer(l.cross_q_b, "dec.layer.%d.cross_attn.q.bias", i, k_f32, {H});
    b.bind_layer(l.cross_k_w, "dec.layer.%d.cross_attn.k.weight", i, k_matrix, {H, H});
    b.bind_layer(l.cross_k_b, "dec.layer.%d.cross_attn.k.bias", i, k_f32, {H});
    b.bind_layer(l.cross_v_w, "dec.layer.%d.cross_attn.v.weight", i, k_matrix, {H, H});
    b.bind_layer(l.cross_v_b, "dec.layer.%d.cross_attn.v.bias", i, k_f32, {H});
    b.bind_layer(l.cross_out_w, "dec.layer.%d.cross_attn.o.weight", i, k_matrix, {H, H});
    b.bind_layer(l.cross_out_b, "dec.layer.%d.cross_attn.o.bias", i, k_f32, {H});
    b.bind_layer(l.norm_ff_w, "dec.layer.%d.norm3.weight", i, k_f32, {H});
    b.bind_layer(l.norm_ff_b, "dec.layer.%d.norm3.bias", i, k_f32, {H});
    b.bind_layer(l.ff_in_w, "dec.layer.%d.ffn.up.weight", i, k_matrix, {H, F});
    b.bind_layer(l.ff_in_b, "dec.layer.%d.ffn.up.bias", i, k_f32, {F});
    b.bind_layer(l.ff_out_w, "dec.layer.%d.ffn.down.weight", i, k_matrix, {F, H});
    b.bind_layer(l.ff_out_b, "dec.layer.%d.ffn.down.bias", i, k_f32, {H});
}

// Looked up by name: any type, both dimensions checked.
bool bind_token_embedding(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
    w.dec.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.dec.token_embd == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
        return false;
    }
    const int64_t H = hp.dec_d_model, V = hp.dec_vocab_size;
    const ggml_tensor* t = w.dec.token_embd;
    if (t->ne[0] != H || t->ne[1] != V || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(H),
                static_cast<long long>(V));
        return false;
    }
    return true;
}

} // namespace

transcribe_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = fastconformer::bind_encoder_weights(ctx, hp.encoder, hp.num_mels, "", k_family, w.enc);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t D = hp.encoder.d_model, H = hp.dec_d_model, F = hp.dec_d_ff, P = hp.dec_max_position,
                  V = hp.dec_vocab_size;
    weights::Binder b(ctx, k_family);
    if (hp.encoder_decoder_proj) {
        b.bind(w.proj_w, "enc.proj.weight", k_matrix, {D, H});
        b.bind(w.proj_b, "enc.proj.bias", k_f32, {H});
    }
    if (!b.ok() || !bind_token_embedding(ctx, hp, w)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    encdec::DecoderWeights& d = w.dec;
    b.bind(d.pos_enc, "dec.embed.pos_enc", k_f32, {H, P});
    b.bind(d.embed_norm_w, "dec.embed.norm.weight", k_f32, {H});
    b.bind(d.embed_norm_b, "dec.embed.norm.bias", k_f32, {H});
    d.layers.assign(size_t(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_layer(b, i, H, F, d.layers[size_t(i)]);
    b.bind(d.final_norm_w, "dec.norm.weight", k_f32, {H});
    b.bind(d.final_norm_b, "dec.norm.bias", k_f32, {H});
    b.bind(d.head_w, "dec.head.weight", k_matrix, {H, V});
    b.bind(d.head_b, "dec.head.bias", k_f32, {V});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::canary
