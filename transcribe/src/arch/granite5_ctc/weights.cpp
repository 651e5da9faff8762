// Binding the granite_speech5_ctc tensors.
#include <cstdio>

#include "arch/granite5_ctc/granite5_model.h"
#include "arch/granite/granite_binder.h"

namespace transcribe::granite5_ctc {

// Binds the granite_speech5_ctc tensors by name with their expected shapes: the input projection,
// the CTC projection with a bypass from output_dim back to hidden, one conformer block per layer,
// and the front-end filterbank and window. The Binder's ok flag carries the first failure, so the
// block loop stops there and the function reports a load error. The block dims give the relative
// position table 2 * max_pos_emb + 1 rows and the convolution a width of conv_expansion * hidden.
transcribe_status build_granite5_ctc_weights(ggml_context* ctx, const Granite5CtcHParams& hp, Granite5CtcWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    using namespace granite_conformer::binder;
    Binder b{ctx, k_family};
    const int64_t H = hp.hidden, A = int64_t(hp.n_heads) * hp.head_dim, O = hp.output_dim;
    const int64_t F = hp.intermediate, E = int64_t(hp.conv_expansion) * H;
    w.input_w = b.get("enc.input_linear.weight", k_matrix, {hp.input_dim, H});
    w.input_b = b.get("enc.input_linear.bias", k_f32, {H});
    w.ctc_w = b.get("enc.ctc_proj.weight", k_matrix, {H, O});
    w.ctc_b = b.get("enc.ctc_proj.bias", k_f32, {O});
    w.bypass_w = b.get("enc.ctc_bypass.weight", k_matrix, {O, H});
    w.bypass_b = b.get("enc.ctc_bypass.bias", k_f32, {H});
    w.blocks.assign(size_t(hp.n_layers), {});
    BlockNames names;
    names.ff1_up = "ff1.linear1";
    names.ff1_down = "ff1.linear2";
    names.ff2_up = "ff2.linear1";
    names.ff2_down = "ff2.linear2";
    names.norm_out = "norm_out";
    BlockDims dims{H, F, A, hp.head_dim, 2 * int64_t(hp.max_pos_emb) + 1, E, hp.conv_kernel_size, false};
    for (int i = 0; i < hp.n_layers && b.ok; ++i) bind_block(b, i, names, dims, w.blocks[size_t(i)]);
    w.mel_filterbank = b.get("frontend.mel_filterbank", k_f32, {hp.n_fft / 2 + 1, hp.num_mels});
    w.window = b.get("frontend.window", k_f32, {hp.win_length});
    return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::granite5_ctc
