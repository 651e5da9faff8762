// Binds the moonshine_streaming tensor catalogue in catalogue order.
#include <string>

#include "arch/moonshine_streaming/streaming_model.h"

namespace transcribe::moonshine_streaming {
namespace {

class Binder {
public:
    explicit Binder(ggml_context* ctx) : ctx_(ctx) {}
    bool ok() const { return ok_; }
    void f32(ggml_tensor*& out, const std::string& name, std::initializer_list<int64_t> ne) {
        if (ok_) ok_ = (out = weights::find_tensor(ctx_, name.c_str(), {GGML_TYPE_F32}, ne, k_family)) != nullptr;
    }
    void mat(ggml_tensor*& out, const std::string& name, int64_t ne0, int64_t ne1) {
        if (ok_)
            ok_ = (out = weights::find_tensor(ctx_, name.c_str(),
                                              {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                               GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K},
                                              {ne0, ne1}, k_family)) != nullptr;
    }
    void conv(ggml_tensor*& out, const std::string& name, int64_t k, int64_t ic, int64_t oc) {
        if (ok_)
            ok_ = (out = weights::find_tensor(ctx_, name.c_str(), {GGML_TYPE_F32, GGML_TYPE_F16}, {k, ic, oc},
                                              k_family)) != nullptr;
    }

private:
    ggml_context* ctx_;
    bool ok_ = true;
};

} // namespace

transcribe_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                    MoonshineStreamingWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t E = hp.enc_d_model, A = int64_t(hp.enc_n_heads) * hp.enc_head_dim, D = hp.dec_d_model;
    Binder b(ctx);
    b.f32(w.comp_log_k, "enc.embedder.comp.log_k", {1});
    b.mat(w.embed_linear, "enc.embedder.linear.weight", hp.frame_len, E);
    b.conv(w.conv1_w, "enc.embedder.conv1.weight", 5, E, 2 * E);
    b.f32(w.conv1_b, "enc.embedder.conv1.bias", {2 * E});
    b.conv(w.conv2_w, "enc.embedder.conv2.weight", 5, 2 * E, E);
    b.f32(w.conv2_b, "enc.embedder.conv2.bias", {E});
    b.f32(w.enc_final_norm, "enc.final_norm.weight", {E});
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        auto& e = w.enc_blocks[size_t(l)];
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        b.f32(e.norm_attn, p + "norm_attn.weight", {E});
        b.mat(e.q, p + "attn.q.weight", E, A);
        b.mat(e.k, p + "attn.k.weight", E, A);
        b.mat(e.v, p + "attn.v.weight", E, A);
        b.mat(e.out, p + "attn.out.weight", A, E);
        b.f32(e.norm_ffn, p + "norm_ffn.weight", {E});
        b.mat(e.fc1_w, p + "ffn.fc1.weight", E, hp.enc_ffn_dim);
        b.f32(e.fc1_b, p + "ffn.fc1.bias", {hp.enc_ffn_dim});
        b.mat(e.fc2_w, p + "ffn.fc2.weight", hp.enc_ffn_dim, E);
        b.f32(e.fc2_b, p + "ffn.fc2.bias", {E});
    }
    b.mat(w.adapter_pos_emb, "adapter.pos_emb.weight", E, hp.max_position_embeddings);
    if (hp.adapter_has_proj) b.mat(w.adapter_proj, "adapter.proj.weight", E, D);
    b.mat(w.token_embd, "dec.token_embd.weight", D, hp.dec_vocab_size);
    b.f32(w.dec_final_norm, "dec.final_norm.weight", {D});
    b.mat(w.lm_head, "dec.lm_head.weight", D, hp.dec_vocab_size);
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        auto& d = w.dec_blocks[size_t(l)];
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        b.f32(d.norm_self, p + "norm_self.weight", {D});
        b.mat(d.self_attn_q, p + "self_attn.q.weight", D, D);
        b.mat(d.self_attn_k, p + "self_attn.k.weight", D, D);
        b.mat(d.self_attn_v, p + "self_attn.v.weight", D, D);
        b.mat(d.self_attn_out, p + "self_attn.out.weight", D, D);
        b.f32(d.norm_cross, p + "norm_cross.weight", {D});
        b.mat(d.cross_attn_q, p + "cross_attn.q.weight", D, D);
        b.mat(d.cross_attn_k, p + "cross_attn.k.weight", D, D);
        b.mat(d.cross_attn_v, p + "cross_attn.v.weight", D, D);
        b.mat(d.cross_attn_out, p + "cross_attn.out.weight", D, D);
        b.f32(d.norm_ffn, p + "norm_ffn.weight", {D});
        b.mat(d.fc1_w, p + "ffn.fc1.weight", D, 2 * int64_t(hp.dec_ffn_dim));
        b.f32(d.fc1_b, p + "ffn.fc1.bias", {2 * int64_t(hp.dec_ffn_dim)});
        b.mat(d.fc2_w, p + "ffn.fc2.weight", hp.dec_ffn_dim, D);
        b.f32(d.fc2_b, p + "ffn.fc2.bias", {D});
    }
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::moonshine_streaming
