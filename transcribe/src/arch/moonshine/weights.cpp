// Binds the moonshine tensor catalogue; shapes and element types are checked per tensor.
#include <string>

#include "arch/moonshine/moonshine_model.h"

namespace transcribe::moonshine {
namespace {

#define MATRIX_TYPES                                                                                              \
    {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, \
     GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}

class Binder {
public:
    explicit Binder(ggml_context* ctx) : ctx_(ctx) {}
    bool ok() const { return ok_; }
    void vec(ggml_tensor*& out, const std::string& name, int64_t n) {
        if (ok_) ok_ = (out = weights::find_tensor(ctx_, name.c_str(), {GGML_TYPE_F32}, {n}, k_family)) != nullptr;
    }
    void mat(ggml_tensor*& out, const std::string& name, int64_t ne0, int64_t ne1) {
        if (ok_) ok_ = (out = weights::find_tensor(ctx_, name.c_str(), MATRIX_TYPES, {ne0, ne1}, k_family)) != nullptr;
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

transcribe_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t de = hp.enc_d_model, dd = hp.dec_d_model;
    const auto& c = hp.conv_stem_channels;
    const auto& k = hp.conv_stem_kernel_sizes;
    Binder b(ctx);
    b.conv(w.conv0_w, "enc.conv.0.weight", k[0], 1, c[0]);
    b.conv(w.conv1_w, "enc.conv.1.weight", k[1], c[0], c[1]);
    b.vec(w.conv1_b, "enc.conv.1.bias", c[1]);
    b.conv(w.conv2_w, "enc.conv.2.weight", k[2], c[1], c[2]);
    b.vec(w.conv2_b, "enc.conv.2.bias", c[2]);
    b.vec(w.conv_norm_w, "enc.conv.norm.weight", de);
    b.vec(w.conv_norm_b, "enc.conv.norm.bias", de);
    b.vec(w.enc_final_norm, "enc.final_norm.weight", de);
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        auto& e = w.enc_blocks[static_cast<size_t>(l)];
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        b.vec(e.norm_attn, p + "norm_attn.weight", de);
        b.mat(e.q, p + "attn.q.weight", de, de);
        b.mat(e.k, p + "attn.k.weight", de, de);
        b.mat(e.v, p + "attn.v.weight", de, de);
        b.mat(e.out, p + "attn.out.weight", de, de);
        b.vec(e.norm_ffn, p + "norm_ffn.weight", de);
        b.mat(e.fc1_w, p + "ffn.fc1.weight", de, hp.enc_ffn_dim);
        b.vec(e.fc1_b, p + "ffn.fc1.bias", hp.enc_ffn_dim);
        b.mat(e.fc2_w, p + "ffn.fc2.weight", hp.enc_ffn_dim, de);
        b.vec(e.fc2_b, p + "ffn.fc2.bias", de);
    }
    b.mat(w.token_embd, "dec.token_embd.weight", dd, hp.dec_vocab_size);
    b.vec(w.dec_final_norm, "dec.final_norm.weight", dd);
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        auto& d = w.dec_blocks[static_cast<size_t>(l)];
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        b.vec(d.norm_self, p + "norm_self.weight", dd);
        b.mat(d.self_attn_q, p + "self_attn.q.weight", dd, dd);
        b.mat(d.self_attn_k, p + "self_attn.k.weight", dd, dd);
        b.mat(d.self_attn_v, p + "self_attn.v.weight", dd, dd);
        b.mat(d.self_attn_out, p + "self_attn.out.weight", dd, dd);
        b.vec(d.norm_cross, p + "norm_cross.weight", dd);
        b.mat(d.cross_attn_q, p + "cross_attn.q.weight", dd, dd);
        b.mat(d.cross_attn_k, p + "cross_attn.k.weight", dd, dd);
        b.mat(d.cross_attn_v, p + "cross_attn.v.weight", dd, dd);
        b.mat(d.cross_attn_out, p + "cross_attn.out.weight", dd, dd);
        b.vec(d.norm_ffn, p + "norm_ffn.weight", dd);
        b.mat(d.fc1_w, p + "ffn.fc1.weight", dd, 2 * int64_t(hp.dec_ffn_dim));
        b.vec(d.fc1_b, p + "ffn.fc1.bias", 2 * int64_t(hp.dec_ffn_dim));
        b.mat(d.fc2_w, p + "ffn.fc2.weight", hp.dec_ffn_dim, dd);
        b.vec(d.fc2_b, p + "ffn.fc2.bias", dd);
    }
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::moonshine
