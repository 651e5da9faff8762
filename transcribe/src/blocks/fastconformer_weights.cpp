// Binding the FastConformer tensors, folding their batch norms, listing F16 pointwise kernels.
#include <cmath>
#include <cstdio>
#include <string>

#include "blocks/fastconformer.h"
#include "backend/host_memory.h"
#include "debug/log.h"

namespace transcribe::fastconformer {
namespace {

// Looks up every encoder weight by name, type and shape, stopping at the first that fails. It then
// turns each block's batch-norm statistics into a per-channel scale and shift held in a new
// backend buffer, and lists the F16 pointwise kernels. bind_encoder_weights runs first, since the
// other two read the tensors it binds into the blocks.
constexpr auto& k_f32 = k_types_f32;
constexpr auto& k_f32_f16 = k_types_f32_f16;
constexpr auto& k_matrix = k_types_matrix;

// Once a lookup fails, ok stays false and every later get returns null without searching, so
// callers check ok once per group of lookups.
struct Binder {
    ggml_context* ctx;
    const char* label;
    std::string prefix;
    bool ok = true;

    ggml_tensor* get(const std::string& name, std::initializer_list<ggml_type> types,
                     std::initializer_list<int64_t> ne) {
        if (!ok) return nullptr;
        ggml_tensor* t = weights::find_tensor(ctx, (prefix + name).c_str(), types, ne, label);
        if (!t) ok = false;
        return t;
    }
};

} // namespace

// Counts the bands left after three stride-2 stages, rounded like the stage lengths; e.g. 80 mels
// give 41, 21, 11 for chunked-limited and 40, 20, 10 otherwise.
int64_t subsampled_bands(int64_t n, int32_t style) {
    for (int i = 0; i < 3; ++i) n = style == kChunkedLimited ? n / 2 + 1 : (n - 1) / 2 + 1;
    return n;
}

transcribe_status bind_encoder_weights(ggml_context* ctx, const EncoderHParams& hp, int32_t n_mels,
                                       const char* prefix, const char* label, EncoderWeights& w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Binder b{ctx, label, prefix ? prefix : ""};
    const int64_t d = hp.d_model, c = hp.subsampling_channels, ff = hp.d_ff, k = hp.conv_kernel;
    // The output projection's input width is c · fp, e.g. 256 channels and 10 remaining bands give
    // 2560.
    const int64_t fp = subsampled_bands(n_mels, hp.att_context_style);
    conformer::PreEncodeView& p = w.pre_encode;
    // The {3, 3, 1, c} kernels take one input channel per filter; the {1, 1, c, c} kernels are
    // pointwise.
    p.conv0_w = b.get("enc.pre_encode.conv.0.weight", k_f32_f16, {3, 3, 1, c});
    p.conv0_b = b.get("enc.pre_encode.conv.0.bias", k_f32, {c});
    p.conv2_w = b.get("enc.pre_encode.conv.2.weight", k_f32_f16, {3, 3, 1, c});
    p.conv2_b = b.get("enc.pre_encode.conv.2.bias", k_f32, {c});
    p.conv3_w = b.get("enc.pre_encode.conv.3.weight", k_f32_f16, {1, 1, c, c});
    p.conv3_b = b.get("enc.pre_encode.conv.3.bias", k_f32, {c});
    p.conv5_w = b.get("enc.pre_encode.conv.5.weight", k_f32_f16, {3, 3, 1, c});
    p.conv5_b = b.get("enc.pre_encode.conv.5.bias", k_f32, {c});
    p.conv6_w = b.get("enc.pre_encode.conv.6.weight", k_f32_f16, {1, 1, c, c});
    p.conv6_b = b.get("enc.pre_encode.conv.6.bias", k_f32, {c});
    p.out_w = b.get("enc.pre_encode.out.weight", k_matrix, {c * fp, d});
    p.out_b = b.get("enc.pre_encode.out.bias", k_f32, {d});
    if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // A graph without blocks has no tensor to compute; the blocks are added as their tensors are
    // found, so a layer count the file does not back costs a refusal, not an array of its size.
    if (hp.n_layers < 1) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: the encoder needs at least one block (n_layers %d)", label,
                hp.n_layers);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // blocks is rebuilt from empty. On a failed lookup the function returns with the blocks bound
    // so far, the last one partly filled.
    w.blocks.clear();
    const bool bn = hp.conv_norm_type == kBatchNorm;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        Block& x = w.blocks.emplace_back();
        char pre[64];
        std::snprintf(pre, sizeof(pre), "enc.blocks.%d.", i);
        auto n = [&](const char* s) { return std::string(pre) + s; };
        x.norm_ff1_w = b.get(n("norm_ff1.weight"), k_f32, {d});
        x.norm_ff1_b = b.get(n("norm_ff1.bias"), k_f32, {d});
        x.ff1_linear1_w = b.get(n("ff1.linear1.weight"), k_matrix, {d, ff});
        x.ff1_linear2_w = b.get(n("ff1.linear2.weight"), k_matrix, {ff, d});
        x.norm_attn_w = b.get(n("norm_attn.weight"), k_f32, {d});
        x.norm_attn_b = b.get(n("norm_attn.bias"), k_f32, {d});
        x.linear_q_w = b.get(n("attn.linear_q.weight"), k_matrix, {d, d});
        x.linear_k_w = b.get(n("attn.linear_k.weight"), k_matrix, {d, d});
        x.linear_v_w = b.get(n("attn.linear_v.weight"), k_matrix, {d, d});
        x.linear_out_w = b.get(n("attn.linear_out.weight"), k_matrix, {d, d});
        x.linear_pos_w = b.get(n("attn.linear_pos.weight"), k_matrix, {d, d});
        // Per-head biases: d / n_heads values for each of the n_heads heads.
        x.pos_bias_u = b.get(n("attn.pos_bias_u"), k_f32, {d / hp.n_heads, hp.n_heads});
        x.pos_bias_v = b.get(n("attn.pos_bias_v"), k_f32, {d / hp.n_heads, hp.n_heads});
        x.norm_conv_w = b.get(n("norm_conv.weight"), k_f32, {d});
        x.norm_conv_b = b.get(n("norm_conv.bias"), k_f32, {d});
        x.pointwise1_w = b.get(n("conv.pointwise1.weight"), k_f32_f16, {1, d, 2 * d});
        x.depthwise_w = b.get(n("conv.depthwise.weight"), k_f32_f16, {k, 1, d});
        x.pointwise2_w = b.get(n("conv.pointwise2.weight"), k_f32_f16, {1, d, d});
        // bn_w and bn_b are bound for every norm type, the running statistics only for batch norm.
        x.bn_w = b.get(n("conv.bn.weight"), k_f32, {d});
        x.bn_b = b.get(n("conv.bn.bias"), k_f32, {d});
        if (bn) {
            x.bn_mean = b.get(n("conv.bn.running_mean"), k_f32, {d});
            x.bn_var = b.get(n("conv.bn.running_var"), k_f32, {d});
        }
        x.norm_ff2_w = b.get(n("norm_ff2.weight"), k_f32, {d});
        x.norm_ff2_b = b.get(n("norm_ff2.bias"), k_f32, {d});
        x.ff2_linear1_w = b.get(n("ff2.linear1.weight"), k_matrix, {d, ff});
        x.ff2_linear2_w = b.get(n("ff2.linear2.weight"), k_matrix, {ff, d});
        x.norm_out_w = b.get(n("norm_out.weight"), k_f32, {d});
        x.norm_out_b = b.get(n("norm_out.bias"), k_f32, {d});
        // Bias tensors are looked up only when the model uses biases.
        if (hp.use_bias) {
            x.ff1_linear1_b = b.get(n("ff1.linear1.bias"), k_f32, {ff});
            x.ff1_linear2_b = b.get(n("ff1.linear2.bias"), k_f32, {d});
            x.linear_q_b = b.get(n("attn.linear_q.bias"), k_f32, {d});
            x.linear_k_b = b.get(n("attn.linear_k.bias"), k_f32, {d});
            x.linear_v_b = b.get(n("attn.linear_v.bias"), k_f32, {d});
            x.linear_out_b = b.get(n("attn.linear_out.bias"), k_f32, {d});
            x.pointwise1_b = b.get(n("conv.pointwise1.bias"), k_f32, {2 * d});
            x.depthwise_b = b.get(n("conv.depthwise.bias"), k_f32, {d});
            x.pointwise2_b = b.get(n("conv.pointwise2.bias"), k_f32, {d});
            x.ff2_linear1_b = b.get(n("ff2.linear1.bias"), k_f32, {ff});
            x.ff2_linear2_b = b.get(n("ff2.linear2.bias"), k_f32, {d});
        }
        // Checked once per block, after all of that block's lookups.
        if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Does nothing for an empty list. Every block needs all four statistics as d_model F32 values, so
// blocks bound without batch norm are refused. The context holds only metadata for two tensors per
// block plus slack, while the data lives in out_buffer on backend. A null backend returns
// OUT_OF_MEMORY with out_ctx already set.
transcribe_status fuse_batch_norm(std::vector<Block>& blocks, int64_t d_model, ggml_backend_t backend,
                                  ggml_context*& out_ctx, ggml_backend_buffer_t& out_buffer) {
    if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
    for (const Block& b : blocks) {
        for (const ggml_tensor* t : {b.bn_w, b.bn_b, b.bn_mean, b.bn_var}) {
            if (!t || t->type != GGML_TYPE_F32 || ggml_nelements(t) != d_model) {
                log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "conformer: batch-norm statistics are not %lld F32 values",
                        static_cast<long long>(d_model));
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
        }
    }
    ggml_init_params ip{ggml_tensor_overhead() * blocks.size() * 2 + 256, nullptr, true};
    out_ctx = checked_ggml_init(ip);
    if (!out_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    for (Block& b : blocks) {
        b.bn_scale = ggml_new_tensor_1d(out_ctx, GGML_TYPE_F32, d_model);
        b.bn_shift = ggml_new_tensor_1d(out_ctx, GGML_TYPE_F32, d_model);
    }
    out_buffer = backend ? ggml_backend_alloc_ctx_tensors(out_ctx, backend) : nullptr;
    if (!out_buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const size_t n = static_cast<size_t>(d_model);
    std::vector<float> g(n), be(n), mu(n), var(n), scale(n), shift(n);
    for (Block& b : blocks) {
        ggml_backend_tensor_get(b.bn_w, g.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_b, be.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_mean, mu.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.bn_var, var.data(), 0, n * sizeof(float));
        // Folds the norm into y = x · scale + shift, with scale = γ / √(var + 1e-5) and shift = β
        // − μ · scale. E.g. γ 2, var 4, β 1, μ 0.5 give a scale of about 1 and a shift of about
        // 0.5.
        for (size_t i = 0; i < n; ++i) {
            scale[i] = g[i] / std::sqrt(var[i] + 1e-5f);
            shift[i] = be[i] - mu[i] * scale[i];
        }
        ggml_backend_tensor_set(b.bn_scale, scale.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(b.bn_shift, shift.data(), 0, n * sizeof(float));
    }
    return TRANSCRIBE_STATUS_OK;
}

// Records the address of each F16 pointwise kernel's field together with its current tensor, so
// that field can be repointed later. The addresses point into blocks and stay valid only while
// that vector is not reallocated.
std::vector<load_common::ConvPwF32Slot> conv_pw_f16_slots(std::vector<Block>& blocks) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (Block& b : blocks) {
        for (ggml_tensor** slot : {&b.pointwise1_w, &b.pointwise2_w}) {
            if (*slot && (*slot)->type == GGML_TYPE_F16) slots.push_back({slot, *slot});
        }
    }
    return slots;
}

} // namespace transcribe::fastconformer
