// Binding the medasr tensors and folding the convolution batch norms.
#include <cmath>
#include <cstdio>

#include "arch/medasr/medasr_model.h"
#include "debug/log.h"

namespace transcribe::medasr {
namespace {

using weights::find_tensor;

using weights::k_f32;
using weights::k_f32_f16;
using weights::k_matrix;

// Looks up tensors with a sticky failure flag. After the first missing or mismatched tensor, ok
// stays false and every later get returns nullptr without searching, so callers test ok once per
// group.
struct Binder {
    ggml_context* ctx;
    bool ok = true;
    // ne gives the expected dimensions, and types gives the accepted element types. The lookup and
    // the check happen in find_tensor.
    ggml_tensor* get(const char* name, std::initializer_list<ggml_type> types, std::initializer_list<int64_t> ne) {
        if (!ok) return nullptr;
        ggml_tensor* t = find_tensor(ctx, name, types, ne, k_family);
        ok = t != nullptr;
        return t;
    }
    // Builds "enc.blocks.<i><suffix>": for example, i 3 with ".attn_q.weight" gives
    // "enc.blocks.3.attn_q.weight".
    ggml_tensor* block(int i, const char* suffix, std::initializer_list<ggml_type> types,
                       std::initializer_list<int64_t> ne) {
        char name[128];
        std::snprintf(name, sizeof(name), "enc.blocks.%d%s", i, suffix);
        return get(name, types, ne);
    }
};

} // namespace

// Binds every tensor the front end and encoder need, checking each shape against the
// hyperparameters. The subsampler tensors are checked first and end the call early if any fails;
// the block loop stops at the first failing block. Batch-norm tensors go into raw_bn rather than
// the blocks, for fuse_batch_norm to fold after the data is loaded.
transcribe_status build_medasr_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w,
                                       std::vector<RawBnTensors>& raw_bn) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t H = hp.hidden, I = hp.intermediate, V = hp.vocab_size, C = hp.sub_channels, K = hp.sub_kernel;
    Binder b{ctx};
    // The filter bank is mel-fastest with n_fft/2 + 1 bins, so 80 mels and n_fft 512 give 80 ×
    // 257.
    w.mel_filterbank = b.get("frontend.mel_filterbank", k_f32, {hp.num_mels, hp.n_fft / 2 + 1});
    w.window = b.get("frontend.window", k_f32, {hp.win_length});
    // The first dense layer maps num_mel_bins inputs to H, which is why check_sizes ties
    // num_mel_bins to num_mels.
    w.dense_0_w = b.get("enc.subsampling.dense_0.weight", k_matrix, {hp.num_mel_bins, H});
    w.dense_0_b = b.get("enc.subsampling.dense_0.bias", k_f32, {H});
    w.conv_0_w = b.get("enc.subsampling.conv_0.weight", k_f32_f16, {K, H, H});
    w.conv_0_b = b.get("enc.subsampling.conv_0.bias", k_f32, {H});
    w.conv_1_w = b.get("enc.subsampling.conv_1.weight", k_f32_f16, {K, H, C});
    w.conv_1_b = b.get("enc.subsampling.conv_1.bias", k_f32, {C});
    w.dense_1_w = b.get("enc.subsampling.dense_1.weight", k_matrix, {C, H});
    w.dense_1_b = b.get("enc.subsampling.dense_1.bias", k_f32, {H});
    if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // Both vectors get n_layers entries before the loop, so index i matches layer i even when
    // binding stops early.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), MedAsrBlock{});
    raw_bn.assign(static_cast<size_t>(hp.n_layers), RawBnTensors{});
    for (int i = 0; i < hp.n_layers && b.ok; ++i) {
        MedAsrBlock& k = w.blocks[static_cast<size_t>(i)];
        RawBnTensors& bn = raw_bn[static_cast<size_t>(i)];
        k.norm_ff1 = b.block(i, ".norm_ff1.weight", k_f32, {H});
        k.ff1_up = b.block(i, ".ff1_up.weight", k_matrix, {H, I});
        k.ff1_down = b.block(i, ".ff1_down.weight", k_matrix, {I, H});
        k.norm_attn = b.block(i, ".norm_attn.weight", k_f32, {H});
        k.attn_q = b.block(i, ".attn_q.weight", k_matrix, {H, H});
        k.attn_k = b.block(i, ".attn_k.weight", k_matrix, {H, H});
        k.attn_v = b.block(i, ".attn_v.weight", k_matrix, {H, H});
        k.attn_o = b.block(i, ".attn_o.weight", k_matrix, {H, H});
        k.norm_conv = b.block(i, ".norm_conv.weight", k_f32, {H});
        // The first pointwise convolution maps H channels to 2·H.
        k.conv_pointwise1 = b.block(i, ".conv_pointwise1.weight", k_f32_f16, {1, H, 2 * H});
        k.conv_depthwise = b.block(i, ".conv_depthwise.weight", k_f32_f16, {hp.conv_kernel, 1, H});
        k.conv_pointwise2 = b.block(i, ".conv_pointwise2.weight", k_f32_f16, {1, H, H});
        bn.weight = b.block(i, ".conv_bn.weight", k_f32, {H});
        bn.bias = b.block(i, ".conv_bn.bias", k_f32, {H});
        bn.running_mean = b.block(i, ".conv_bn.running_mean", k_f32, {H});
        bn.running_var = b.block(i, ".conv_bn.running_var", k_f32, {H});
        k.norm_ff2 = b.block(i, ".norm_ff2.weight", k_f32, {H});
        k.ff2_up = b.block(i, ".ff2_up.weight", k_matrix, {H, I});
        k.ff2_down = b.block(i, ".ff2_down.weight", k_matrix, {I, H});
        k.norm_post = b.block(i, ".norm_post.weight", k_f32, {H});
    }
    // If a block failed, get returns nullptr at once, so these lookups cannot hide the earlier
    // failure.
    w.out_norm = b.get("enc.out_norm.weight", k_f32, {H});
    // The CTC projection is stored as a width-1 convolution from H inputs to V outputs.
    w.ctc_w = b.get("ctc.proj.weight", k_f32_f16, {1, H, V});
    w.ctc_b = b.get("ctc.proj.bias", k_f32, {V});
    return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Folds each block's batch norm into a per-channel scale and bias: scale = γ/√(var + 1e-5) and
// bias = β − mean·scale. For example, γ 2, var 4, mean 0.5 and β 0.25 give scale ≈ 1.0 and bias ≈
// −0.25. It needs one raw_bn entry per layer, with the tensor data already loaded.
transcribe_status fuse_batch_norm(const MedAsrHParams& hp, const std::vector<RawBnTensors>& raw_bn,
                                  MedAsrWeights& w) {
    const int L = hp.n_layers, H = hp.hidden;
    if (L <= 0 || H <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (raw_bn.size() != static_cast<size_t>(L)) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
                raw_bn.size(), L);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    w.bn_scale.assign(static_cast<size_t>(L), std::vector<float>(static_cast<size_t>(H), 0.0f));
    w.bn_bias.assign(static_cast<size_t>(L), std::vector<float>(static_cast<size_t>(H), 0.0f));
    // Scratch buffers of H floats are reused for every layer, and bytes matches the {H} shape that
    // build_medasr_weights required of each tensor.
    std::vector<float> gamma(static_cast<size_t>(H)), beta(gamma), mean(gamma), var(gamma);
    const size_t bytes = gamma.size() * sizeof(float);
    for (int i = 0; i < L; ++i) {
        const RawBnTensors& bn = raw_bn[static_cast<size_t>(i)];
        // Any null tensor pointer fails the load, naming the layer in the log.
        if (!bn.weight || !bn.bias || !bn.running_mean || !bn.running_var) {
            log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", i);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_get(bn.weight, gamma.data(), 0, bytes);
        ggml_backend_tensor_get(bn.bias, beta.data(), 0, bytes);
        ggml_backend_tensor_get(bn.running_mean, mean.data(), 0, bytes);
        ggml_backend_tensor_get(bn.running_var, var.data(), 0, bytes);
        std::vector<float>& scale = w.bn_scale[static_cast<size_t>(i)];
        std::vector<float>& bias = w.bn_bias[static_cast<size_t>(i)];
        for (size_t c = 0; c < gamma.size(); ++c) {
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            bias[c] = beta[c] - mean[c] * scale[c];
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

} // namespace transcribe::medasr
