/*
 * Binds model tensors by name, checking their type and shape, through a WeightBinder that latches
 * failure. After one lookup fails ok_ stays false, later calls look nothing up, and their outputs
 * are left as they were. The block binders walk each layer's prefixed names and bind norms,
 * attention and feed-forward weights, so a caller can bind a whole model and check ok_ once at the
 * end.
 */
#include "arch/moonshine/weight_binder.h"

namespace transcribe::moonshine {

// Accepts only F32 of exactly shape ne; out is untouched once an earlier lookup has failed.
void WeightBinder::f32(ggml_tensor*& out, const std::string& name, std::initializer_list<int64_t> ne) {
    if (ok_) ok_ = (out = weights::find_tensor(ctx_, name.c_str(), {GGML_TYPE_F32}, ne, family_)) != nullptr;
}

// Accepts any type in weights::k_matrix, with shape ne0 by ne1.
void WeightBinder::mat(ggml_tensor*& out, const std::string& name, int64_t ne0, int64_t ne1) {
    if (!ok_) return;
    out = weights::find_tensor(ctx_, name.c_str(),
                               weights::k_matrix,
                               {ne0, ne1}, family_);
    ok_ = out != nullptr;
}

// Convolution kernels may be F32 or F16, with shape kernel size, input channels, output channels.
void WeightBinder::conv(ggml_tensor*& out, const std::string& name, int64_t k, int64_t ic, int64_t oc) {
    if (!ok_) return;
    out = weights::find_tensor(ctx_, name.c_str(), {GGML_TYPE_F32, GGML_TYPE_F16}, {k, ic, oc}, family_);
    ok_ = out != nullptr;
}

void bind_encoder_blocks(WeightBinder& b, std::vector<MoonshineEncBlock>& blocks, int n_layers, int64_t e, int64_t a,
                         int64_t ffn) {
    // Resizes to n_layers value-initialised blocks, so a failed bind leaves the remaining pointers
    // at their initial values.
    blocks.assign(size_t(n_layers), {});
    for (int l = 0; l < n_layers; ++l) {
        auto& k = blocks[size_t(l)];
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        b.f32(k.norm_attn, p + "norm_attn.weight", {e});
        // Q, K and V map width e to the attention width a, and the output maps a back to e.
        b.mat(k.q, p + "attn.q.weight", e, a);
        b.mat(k.k, p + "attn.k.weight", e, a);
        b.mat(k.v, p + "attn.v.weight", e, a);
        b.mat(k.out, p + "attn.out.weight", a, e);
        b.f32(k.norm_ffn, p + "norm_ffn.weight", {e});
        b.mat(k.fc1_w, p + "ffn.fc1.weight", e, ffn);
        b.f32(k.fc1_b, p + "ffn.fc1.bias", {ffn});
        b.mat(k.fc2_w, p + "ffn.fc2.weight", ffn, e);
        b.f32(k.fc2_b, p + "ffn.fc2.bias", {e});
    }
}

void bind_decoder_blocks(WeightBinder& b, std::vector<MoonshineDecBlock>& blocks, int n_layers, int64_t d,
                         int64_t ffn) {
    blocks.assign(size_t(n_layers), {});
    for (int l = 0; l < n_layers; ++l) {
        auto& k = blocks[size_t(l)];
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        b.f32(k.norm_self, p + "norm_self.weight", {d});
        b.mat(k.self_attn_q, p + "self_attn.q.weight", d, d);
        b.mat(k.self_attn_k, p + "self_attn.k.weight", d, d);
        b.mat(k.self_attn_v, p + "self_attn.v.weight", d, d);
        b.mat(k.self_attn_out, p + "self_attn.out.weight", d, d);
        b.f32(k.norm_cross, p + "norm_cross.weight", {d});
        b.mat(k.cross_attn_q, p + "cross_attn.q.weight", d, d);
        b.mat(k.cross_attn_k, p + "cross_attn.k.weight", d, d);
        b.mat(k.cross_attn_v, p + "cross_attn.v.weight", d, d);
        b.mat(k.cross_attn_out, p + "cross_attn.out.weight", d, d);
        b.f32(k.norm_ffn, p + "norm_ffn.weight", {d});
        // fc1 produces 2 * ffn values while fc2 takes ffn inputs; with ffn = 1024, fc1 is d by
        // 2048 and fc2 is 1024 by d.
        b.mat(k.fc1_w, p + "ffn.fc1.weight", d, 2 * ffn);
        b.f32(k.fc1_b, p + "ffn.fc1.bias", {2 * ffn});
        b.mat(k.fc2_w, p + "ffn.fc2.weight", ffn, d);
        b.f32(k.fc2_b, p + "ffn.fc2.bias", {d});
    }
}

} // namespace transcribe::moonshine
