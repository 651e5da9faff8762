// Binding the tensors of a model file by name, type and shape.
#include <cstdio>
#include <string>

#include "arch/qwen3_asr/encoder.h"
#include "debug/log.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr auto F32 = GGML_TYPE_F32;
constexpr auto F16 = GGML_TYPE_F16;
#define QWEN_LIN                                                                                                       \
    {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,      \
     GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}




class Binder {
public:
    explicit Binder(ggml_context* ctx) : ctx_(ctx) {}
    bool ok() const { return ok_; }

    ggml_tensor* f32(const std::string& name, std::initializer_list<int64_t> ne) {
        return get(name, ne, false, false);
    }
    ggml_tensor* conv(const std::string& name, std::initializer_list<int64_t> ne) { return get(name, ne, true, false); }
    ggml_tensor* lin(const std::string& name, std::initializer_list<int64_t> ne) { return get(name, ne, false, true); }

private:
    ggml_tensor* get(const std::string& name, std::initializer_list<int64_t> ne, bool conv, bool lin) {
        if (!ok_) return nullptr;
        ggml_tensor* t = nullptr;
        if (lin)
            t = weights::find_tensor(ctx_, name.c_str(), QWEN_LIN, ne, k_family);
        else if (conv)
            t = weights::find_tensor(ctx_, name.c_str(), {F32, F16}, ne, k_family);
        else
            t = weights::find_tensor(ctx_, name.c_str(), {F32}, ne, k_family);
        ok_ = t != nullptr;
        return t;
    }

    ggml_context* ctx_;
    bool ok_ = true;
};

std::string block_name(const char* stack, int i, const char* rest) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s.blocks.%d.%s", stack, i, rest);
    return buf;
}

bool bind_token_embd(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
    ggml_tensor* t = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!t) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: missing tensor \"dec.token_embd.weight\"");
        return false;
    }
    if (t->ne[0] != hp.dec_hidden) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                static_cast<long long>(t->ne[0]), static_cast<long long>(hp.dec_hidden));
        return false;
    }
    if (t->ne[1] != hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                static_cast<long long>(t->ne[1]), static_cast<long long>(hp.dec_vocab_size));
        return false;
    }
    w.token_embd = t;
    return true;
}

} // namespace

transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Binder b(ctx);
    const int64_t C = hp.enc_downsample_hidden, D = hp.enc_d_model, F = hp.enc_ffn_dim, O = hp.enc_output_dim;
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, hd = hp.dec_head_dim;
    const int64_t Q = int64_t(hp.dec_n_heads) * hd, K = int64_t(hp.dec_n_kv_heads) * hd;
    const int64_t F3 = aftercnn_len(hp.enc_num_mel_bins);
    w.conv0_w = b.conv("enc.conv.0.weight", {3, 3, 1, C});
    w.conv0_b = b.f32("enc.conv.0.bias", {C});
    w.conv1_w = b.conv("enc.conv.1.weight", {3, 3, C, C});
    w.conv1_b = b.f32("enc.conv.1.bias", {C});
    w.conv2_w = b.conv("enc.conv.2.weight", {3, 3, C, C});
    w.conv2_b = b.f32("enc.conv.2.bias", {C});
    w.conv_out_w = b.lin("enc.conv_out.weight", {C * F3, D});
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers && b.ok(); ++i) {
        QwenAsrEncBlock& e = w.enc_blocks[size_t(i)];
        auto n = [&](const char* rest) { return block_name("enc", i, rest); };
        e.norm_attn_w = b.f32(n("norm_attn.weight"), {D});
        e.norm_attn_b = b.f32(n("norm_attn.bias"), {D});
        e.q_w = b.lin(n("attn.q.weight"), {D, D});
        e.q_b = b.f32(n("attn.q.bias"), {D});
        e.k_w = b.lin(n("attn.k.weight"), {D, D});
        e.k_b = b.f32(n("attn.k.bias"), {D});
        e.v_w = b.lin(n("attn.v.weight"), {D, D});
        e.v_b = b.f32(n("attn.v.bias"), {D});
        e.out_w = b.lin(n("attn.out.weight"), {D, D});
        e.out_b = b.f32(n("attn.out.bias"), {D});
        e.norm_ffn_w = b.f32(n("norm_ffn.weight"), {D});
        e.norm_ffn_b = b.f32(n("norm_ffn.bias"), {D});
        e.fc1_w = b.lin(n("ffn.fc1.weight"), {D, F});
        e.fc1_b = b.f32(n("ffn.fc1.bias"), {F});
        e.fc2_w = b.lin(n("ffn.fc2.weight"), {F, D});
        e.fc2_b = b.f32(n("ffn.fc2.bias"), {D});
    }
    w.ln_post_w = b.f32("enc.ln_post.weight", {D});
    w.ln_post_b = b.f32("enc.ln_post.bias", {D});
    w.proj1_w = b.lin("enc.proj1.weight", {D, D});
    w.proj1_b = b.f32("enc.proj1.bias", {D});
    w.proj2_w = b.lin("enc.proj2.weight", {D, O});
    w.proj2_b = b.f32("enc.proj2.bias", {O});
    if (!b.ok() || !bind_token_embd(ctx, hp, w)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok(); ++i) {
        QwenAsrDecBlock& d = w.dec_blocks[size_t(i)];
        auto n = [&](const char* rest) { return block_name("dec", i, rest); };
        d.norm_attn = b.f32(n("norm_attn.weight"), {H});
        d.norm_ffn = b.f32(n("norm_ffn.weight"), {H});
        d.q = b.lin(n("attn.q.weight"), {H, Q});
        d.k = b.lin(n("attn.k.weight"), {H, K});
        d.v = b.lin(n("attn.v.weight"), {H, K});
        d.o = b.lin(n("attn.o.weight"), {Q, H});
        d.q_norm = b.f32(n("attn.q_norm.weight"), {hd});
        d.k_norm = b.f32(n("attn.k_norm.weight"), {hd});
        d.gate = b.lin(n("ffn.gate.weight"), {H, I});
        d.up = b.lin(n("ffn.up.weight"), {H, I});
        d.down = b.lin(n("ffn.down.weight"), {I, H});
        if (b.ok() && d.gate->type != d.up->type) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                    int(d.gate->type), int(d.up->type));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    w.output_norm = b.f32("dec.output_norm.weight", {H});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::qwen3_asr
