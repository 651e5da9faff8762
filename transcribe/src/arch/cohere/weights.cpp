// The weight catalogue: the FastConformer encoder's tensors through the shared binder, then the
// projection to the decoder width and the decoder, each looked up with its types and shape.
#include "arch/cohere/cohere_model.h"
#include "debug/log.h"

namespace transcribe::cohere {
namespace {

constexpr auto& k_f32 = fastconformer::k_types_f32;
constexpr auto& k_matrix = fastconformer::k_types_matrix;

void bind_layer(weights::Binder& b, int i, const CohereHParams& hp, encdec::DecoderLayer& L) {
    const int64_t H = hp.dec_hidden, I = hp.dec_inner;
    auto norm = [&](ggml_tensor*& w, ggml_tensor*& bias, const char* wn, const char* bn) {
        b.bind_layer(w, wn, i, k_f32, {H});
        b.bind_layer(bias, bn, i, k_f32, {H});
    };
    auto lin = [&](ggml_tensor*& w, ggml_tensor*& bias, const char* wn, const char* bn, int64_t in, int64_t out) {
        b.bind_layer(w, wn, i, k_matrix, {in, out});
        b.bind_layer(bias, bn, i, k_f32, {out});
    };
    norm(L.norm_self_w, L.norm_self_b, "dec.blocks.%d.norm_self.weight", "dec.blocks.%d.norm_self.bias");
    lin(L.self_q_w, L.self_q_b, "dec.blocks.%d.self_attn.q.weight", "dec.blocks.%d.self_attn.q.bias", H, H);
    lin(L.self_k_w, L.self_k_b, "dec.blocks.%d.self_attn.k.weight", "dec.blocks.%d.self_attn.k.bias", H, H);
    lin(L.self_v_w, L.self_v_b, "dec.blocks.%d.self_attn.v.weight", "dec.blocks.%d.self_attn.v.bias", H, H);
    lin(L.self_out_w, L.self_out_b, "dec.blocks.%d.self_attn.out.weight", "dec.blocks.%d.self_attn.out.bias", H, H);
    norm(L.norm_cross_w, L.norm_cross_b, "dec.blocks.%d.norm_cross.weight", "dec.blocks.%d.norm_cross.bias");
    lin(L.cross_q_w, L.cross_q_b, "dec.blocks.%d.cross_attn.q.weight", "dec.blocks.%d.cross_attn.q.bias", H, H);
    lin(L.cross_k_w, L.cross_k_b, "dec.blocks.%d.cross_attn.k.weight", "dec.blocks.%d.cross_attn.k.bias", H, H);
    lin(L.cross_v_w, L.cross_v_b, "dec.blocks.%d.cross_attn.v.weight", "dec.blocks.%d.cross_attn.v.bias", H, H);
    lin(L.cross_out_w, L.cross_out_b, "dec.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.bias", H,
        H);
    norm(L.norm_ff_w, L.norm_ff_b, "dec.blocks.%d.norm_ff.weight", "dec.blocks.%d.norm_ff.bias");
    lin(L.ff_in_w, L.ff_in_b, "dec.blocks.%d.ff.dense_in.weight", "dec.blocks.%d.ff.dense_in.bias", H, I);
    lin(L.ff_out_w, L.ff_out_b, "dec.blocks.%d.ff.dense_out.weight", "dec.blocks.%d.ff.dense_out.bias", I, H);
}

} // namespace

transcribe_status build_cohere_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // use_bias is informational: every bias is required.
    fastconformer::EncoderHParams enc = hp.encoder;
    enc.use_bias = true;
    transcribe_status st = fastconformer::bind_encoder_weights(ctx, enc, hp.fe.num_mels, "", k_family, w.enc);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t D = hp.encoder.d_model, H = hp.dec_hidden, P = hp.dec_max_seq_len;
    weights::Binder b(ctx, k_family);
    b.bind(w.enc_dec_proj_w, "enc_dec_proj.weight", k_matrix, {D, H});
    b.bind(w.enc_dec_proj_b, "enc_dec_proj.bias", k_f32, {H});
    if (!b.ok()) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    encdec::DecoderWeights& d = w.dec;
    d.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (d.token_embd == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere: missing tensor \"dec.embed.token.weight\"");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (d.token_embd->ne[0] != H) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(d.token_embd->ne[0]), static_cast<long long>(H));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Looked up by name alone, so its type and outer dimensions still need a check: the graphs
    // take rows of it and multiply by it.
    if (d.token_embd->ne[2] != 1 || d.token_embd->ne[3] != 1 || d.token_embd->ne[1] < 1 ||
        (d.token_embd->type != GGML_TYPE_F32 && !ggml_get_type_traits(d.token_embd->type)->to_float)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere: dec.embed.token.weight has an unusable type or shape");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t V = d.token_embd->ne[1];
    b.bind(d.pos_enc, "dec.embed.pos_enc", k_f32, {H, P});
    b.bind(d.embed_norm_w, "dec.embed.norm.weight", k_f32, {H});
    b.bind(d.embed_norm_b, "dec.embed.norm.bias", k_f32, {H});
    d.layers.assign(size_t(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i) bind_layer(b, i, hp, d.layers[size_t(i)]);
    b.bind(d.final_norm_w, "dec.final_norm.weight", k_f32, {H});
    b.bind(d.final_norm_b, "dec.final_norm.bias", k_f32, {H});
    b.bind(d.head_b, "head.bias", k_f32, {V});
    d.head_w = d.token_embd;
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::cohere
