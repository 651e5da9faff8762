// The weight catalogue: the FastConformer encoder through the shared binder, the optional
// encoder-decoder projection, then the decoder's embeddings, layers and head.
#include <algorithm>
#include <string>

#include "arch/canary/canary_model.h"
#include "debug/log.h"

namespace transcribe::canary {
namespace {

// Accepted tensor types from the FastConformer binder: k_f32 for vectors, k_matrix for 2-D
// weights.
constexpr auto& k_f32 = fastconformer::k_types_f32;
constexpr auto& k_matrix = fastconformer::k_types_matrix;

// Thirteen entries bind one decoder layer: four self-attention and four cross-attention
// projections of [H, H], the feed-forward up [H, F] and down [F, H], and three norms. A norm has
// in = 0, so its weight is a vector of length H.
void bind_layer(weights::Binder& b, int i, int64_t H, int64_t F, encdec::DecoderLayer& l) {
    struct Linear {
        ggml_tensor **w, **bias;
        const char* name;
        int64_t in, out;
    };
    const Linear linears[] = {
        {&l.self_q_w, &l.self_q_b, "self_attn.q", H, H},      {&l.self_k_w, &l.self_k_b, "self_attn.k", H, H},
        {&l.self_v_w, &l.self_v_b, "self_attn.v", H, H},      {&l.self_out_w, &l.self_out_b, "self_attn.o", H, H},
        {&l.cross_q_w, &l.cross_q_b, "cross_attn.q", H, H},   {&l.cross_k_w, &l.cross_k_b, "cross_attn.k", H, H},
        {&l.cross_v_w, &l.cross_v_b, "cross_attn.v", H, H},   {&l.cross_out_w, &l.cross_out_b, "cross_attn.o", H, H},
        {&l.ff_in_w, &l.ff_in_b, "ffn.up", H, F},             {&l.ff_out_w, &l.ff_out_b, "ffn.down", F, H},
        {&l.norm_self_w, &l.norm_self_b, "norm1", 0, H},      {&l.norm_cross_w, &l.norm_cross_b, "norm2", 0, H},
        {&l.norm_ff_w, &l.norm_ff_b, "norm3", 0, H},
    };
    for (const Linear& x : linears) {
        // The %d stays in the name; Binder::bind_layer receives the layer index i with it.
        const std::string p = std::string("dec.layer.%d.") + x.name;
        if (x.in > 0)
            b.bind_layer(*x.w, (p + ".weight").c_str(), i, k_matrix, {x.in, x.out});
        else
            b.bind_layer(*x.w, (p + ".weight").c_str(), i, k_f32, {x.out});
        // Every entry, norms included, also binds a bias of length out.
        b.bind_layer(*x.bias, (p + ".bias").c_str(), i, k_f32, {x.out});
    }
}

// Looked up by name: a matrix type the row lookup reads, both dimensions checked.
bool bind_token_embedding(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
    // Fetched directly rather than through the binder, so its absence is reported here by name.
    w.dec.token_embd = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (w.dec.token_embd == nullptr) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
        return false;
    }
    const int64_t H = hp.dec_d_model, V = hp.dec_vocab_size;
    const ggml_tensor* t = w.dec.token_embd;
    if (std::find(k_matrix.begin(), k_matrix.end(), t->type) == k_matrix.end()) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: tensor \"dec.embed.token.weight\" type mismatch: %s has no rows to look up",
                ggml_type_name(t->type));
        return false;
    }
    // The expected shape is [H, V] with unit upper dimensions. For example, with H = 1024 and V =
    // 16384 the tensor must be [1024, 16384, 1, 1].
    if (t->ne[0] != H || t->ne[1] != V || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(H),
                static_cast<long long>(V));
        return false;
    }
    return true;
}

} // namespace

// Binding order: the encoder through the shared FastConformer binder, the optional projection, the
// token embedding, then the decoder tables, layers and head. Binder failures pile up and are read
// through b.ok().
transcribe_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The empty string is the name prefix given to the encoder binder; a failure there ends the
    // build with its own status.
    transcribe_status st = fastconformer::bind_encoder_weights(ctx, hp.encoder, hp.fe.num_mels, "", k_family, w.enc);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t D = hp.encoder.d_model, H = hp.dec_d_model, F = hp.dec_d_ff, P = hp.dec_max_position,
                  V = hp.dec_vocab_size;
    weights::Binder b(ctx, k_family);
    // The projection maps encoder width D to decoder width H and is bound only when the
    // hyperparameters ask for it.
    if (hp.encoder_decoder_proj) {
        b.bind(w.proj_w, "enc.proj.weight", k_matrix, {D, H});
        b.bind(w.proj_b, "enc.proj.bias", k_f32, {H});
    }
    // A failed projection or token embedding stops the build before any decoder tensor is bound.
    if (!b.ok() || !bind_token_embedding(ctx, hp, w)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    encdec::DecoderWeights& d = w.dec;
    // A positional table of P positions, each H wide.
    b.bind(d.pos_enc, "dec.embed.pos_enc", k_f32, {H, P});
    b.bind(d.embed_norm_w, "dec.embed.norm.weight", k_f32, {H});
    b.bind(d.embed_norm_b, "dec.embed.norm.bias", k_f32, {H});
    // Replaces any earlier layers with dec_n_layers default-constructed ones, so bind_layer can
    // fill each slot by index.
    d.layers.assign(size_t(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_layer(b, i, H, F, d.layers[size_t(i)]);
    b.bind(d.final_norm_w, "dec.norm.weight", k_f32, {H});
    b.bind(d.final_norm_b, "dec.norm.bias", k_f32, {H});
    b.bind(d.head_w, "dec.head.weight", k_matrix, {H, V});
    b.bind(d.head_b, "dec.head.bias", k_f32, {V});
    // Failures in the decoder bindings after the early check are reported only here.
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::canary
