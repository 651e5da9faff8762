// Binding of the file's tensors, in the order of the Weights fields.
#include <cstdio>
#include <string>

#include "arch/ecapa_tdnn/ecapa_model.h"

namespace transcribe::ecapa_tdnn {
namespace {

// F32 or F16 (convolutions), or the quantised set (1×1 and dense matrices).
constexpr std::initializer_list<ggml_type> k_float_types = {GGML_TYPE_F32, GGML_TYPE_F16};
// Alias of weights::k_matrix, the type list used for every 1×1 and dense matrix here.
constexpr const std::initializer_list<ggml_type>& k_matrix_types = weights::k_matrix;

// Delegates the name, allowed types and expected ne to weights::find_tensor. It stores the result
// in slot even when that result is null.
bool find(ggml_context* ctx, const std::string& name, std::initializer_list<ggml_type> types,
          std::initializer_list<int64_t> ne, ggml_tensor*& slot) {
    slot = weights::find_tensor(ctx, name.c_str(), types, ne, k_family);
    return slot != nullptr;
}

// Used for biases and batch-norm scale and shift: F32 with one dimension of n.
bool vector(ggml_context* ctx, const std::string& name, int64_t n, ggml_tensor*& slot) {
    return find(ctx, name, {GGML_TYPE_F32}, {n}, slot);
}

// ne is {in, out}, so in is the innermost dimension.
bool matrix(ggml_context* ctx, const std::string& name, int64_t in, int64_t out, ggml_tensor*& slot) {
    return find(ctx, name, k_matrix_types, {in, out}, slot);
}

// Binds file block b, numbered from 1 by the caller, using kernel_sizes[b] for its Res2
// convolution weights of {w, w, k}. The && chain short-circuits, so the first missing tensor ends
// the block.
bool bind_block(ggml_context* ctx, const HParams& hp, int b, SeRes2Block& blk) {
    const int64_t c = block_channels(hp), w = chunk_width(hp), k = hp.kernel_sizes[size_t(b)];
    const std::string prefix = "blk." + std::to_string(b);
    if (!load_tdnn(ctx, prefix + ".tdnn1", c, c, blk.tdnn1)) return false;
    for (int i = 0; i < k_res2_convs; ++i) {
        const std::string p = prefix + ".res2." + std::to_string(i);
        Res2Conv& r = blk.res2[size_t(i)];
        if (!find(ctx, p + ".conv.weight", k_float_types, {w, w, k}, r.weight) ||
            !vector(ctx, p + ".conv.bias", w, r.bias) || !vector(ctx, p + ".bn.scale", w, r.scale) ||
            !vector(ctx, p + ".bn.shift", w, r.shift))
            return false;
    }
    // The squeeze-excitation pair narrows c to se_channels and widens back to c.
    return load_tdnn(ctx, prefix + ".tdnn2", c, c, blk.tdnn2) &&
           matrix(ctx, prefix + ".se.c1.weight", c, hp.se_channels, blk.se_c1_weight) &&
           vector(ctx, prefix + ".se.c1.bias", hp.se_channels, blk.se_c1_bias) &&
           matrix(ctx, prefix + ".se.c2.weight", hp.se_channels, c, blk.se_c2_weight) &&
           vector(ctx, prefix + ".se.c2.bias", c, blk.se_c2_bias);
}

} // namespace

// Weight is shaped {in, out}; bias, scale and shift are all sized by out.
bool load_tdnn(ggml_context* ctx, const std::string& prefix, int64_t in, int64_t out, TdnnLayer& layer) {
    return matrix(ctx, prefix + ".weight", in, out, layer.weight) && vector(ctx, prefix + ".bias", out, layer.bias) &&
           vector(ctx, prefix + ".bn.scale", out, layer.scale) && vector(ctx, prefix + ".bn.shift", out, layer.shift);
}

// Lookups stop at the first failure because of && and the ok test in the block loop. The caller
// gets only GGUF_LOAD_ERROR, not the failing tensor's name. The filter bank's ne0 is n_fft/2+1, so
// 201 for n_fft=400.
transcribe_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t c = block_channels(hp), m = mfa_channels(hp), a = hp.attention_channels;
    const int64_t e = hp.embedding_dim, hc = hp.classifier_hidden, n = hp.n_labels;
    bool ok = find(ctx, "frontend.mel_filterbank", {GGML_TYPE_F32}, {int64_t(hp.n_fft / 2 + 1), hp.num_mels},
                   w.mel_filterbank) &&
              find(ctx, "blk.0.conv.weight", k_float_types, {hp.num_mels, c, hp.kernel_sizes[0]}, w.blk0_weight) &&
              vector(ctx, "blk.0.conv.bias", c, w.blk0_bias) && vector(ctx, "blk.0.bn.scale", c, w.blk0_scale) &&
              vector(ctx, "blk.0.bn.shift", c, w.blk0_shift);
    // File blocks 1..k_blocks fill blocks[0..k_blocks-1]; block 0 is the plain convolution bound
    // above.
    for (int b = 1; ok && b <= k_blocks; ++b) ok = bind_block(ctx, hp, b, w.blocks[size_t(b - 1)]);
    // fc takes 2*m inputs, twice the MFA channel count.
    ok = ok && matrix(ctx, "mfa.w1.weight", c, m, w.mfa_w1) && matrix(ctx, "mfa.w2.weight", c, m, w.mfa_w2) &&
         matrix(ctx, "mfa.w3.weight", c, m, w.mfa_w3) && vector(ctx, "mfa.bias", m, w.mfa_bias) &&
         vector(ctx, "mfa.bn.scale", m, w.mfa_scale) && vector(ctx, "mfa.bn.shift", m, w.mfa_shift) &&
         matrix(ctx, "asp.tdnn.x.weight", m, a, w.asp_x_weight) &&
         matrix(ctx, "asp.tdnn.mean.weight", m, a, w.asp_mean_weight) &&
         matrix(ctx, "asp.tdnn.std.weight", m, a, w.asp_std_weight) && vector(ctx, "asp.tdnn.bias", a, w.asp_bias) &&
         vector(ctx, "asp.tdnn.bn.scale", a, w.asp_scale) && vector(ctx, "asp.tdnn.bn.shift", a, w.asp_shift) &&
         matrix(ctx, "asp.attn.weight", a, m, w.asp_attn_weight) && vector(ctx, "asp.attn.bias", m, w.asp_attn_bias) &&
         matrix(ctx, "fc.weight", 2 * m, e, w.fc_weight) && vector(ctx, "fc.bias", e, w.fc_bias) &&
         matrix(ctx, "cls.l1.weight", e, hc, w.cls_l1_weight) && vector(ctx, "cls.l1.bias", hc, w.cls_l1_bias) &&
         matrix(ctx, "cls.out.weight", hc, n, w.cls_out_weight) && vector(ctx, "cls.out.bias", n, w.cls_out_bias);
    return ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::ecapa_tdnn
