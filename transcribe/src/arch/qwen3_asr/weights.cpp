// Binding the tensors of a model file by name, type and shape.
#include <cstdio>
#include <string>

#include "blocks/audio_lm/tensor_binder.h"
#include "arch/qwen3_asr/encoder.h"
#include "debug/log.h"

namespace transcribe::qwen3_asr {
namespace {

// The token embedding is looked up directly, not through the binder, so its failures are logged
// here and reported by the return value. `w.token_embd` is set only after every check passes.
bool bind_token_embd(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
    ggml_tensor* t = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!t) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: missing tensor \"dec.token_embd.weight\"");
        return false;
    }
    // Rows are gathered by id and the output head multiplies by it: a matrix type, two extents.
    if (!weights::type_and_rank_ok(t, weights::k_matrix, 2, k_family)) return false;
    // ne[0] must equal the decoder width and ne[1] the vocabulary size, so each id selects one row
    // of `dec_hidden` values.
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

// The binder records every failed lookup, and ok() is tested only at two points. The encoder
// tensors and the token embedding are checked before any decoder block is bound. The decoder
// blocks and the output norm are checked at the end.
transcribe_status build_qwen3_asr_weights(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    audio_lm::TensorBinder b(ctx, k_family);
    const int64_t C = hp.enc_downsample_hidden, D = hp.enc_d_model, F = hp.enc_ffn_dim, O = hp.enc_output_dim;
    const int64_t H = hp.dec_hidden;
    // F3 is the frequency extent left after the conv stack for this mel-bin count. conv_out
    // flattens channels times frequency into C * F3 inputs.
    const int64_t F3 = aftercnn_len(hp.enc_num_mel_bins);
    // The first conv has one input channel, and the two after it map C channels to C.
    w.conv0_w = b.conv("enc.conv.0.weight", {3, 3, 1, C});
    w.conv0_b = b.f32("enc.conv.0.bias", {C});
    w.conv1_w = b.conv("enc.conv.1.weight", {3, 3, C, C});
    w.conv1_b = b.f32("enc.conv.1.bias", {C});
    w.conv2_w = b.conv("enc.conv.2.weight", {3, 3, C, C});
    w.conv2_b = b.f32("enc.conv.2.bias", {C});
    w.conv_out_w = b.mat("enc.conv_out.weight", {C * F3, D});
    audio_lm::bind_enc_blocks(b, hp.enc_n_layers, D, F, /*key_bias=*/true, w.enc_blocks);
    w.ln_post_w = b.f32("enc.ln_post.weight", {D});
    w.ln_post_b = b.f32("enc.ln_post.bias", {D});
    w.proj1_w = b.mat("enc.proj1.weight", {D, D});
    w.proj1_b = b.f32("enc.proj1.bias", {D});
    w.proj2_w = b.mat("enc.proj2.weight", {D, O});
    w.proj2_b = b.f32("enc.proj2.bias", {O});
    // Both an encoder binding failure and a bad token embedding stop the load here with
    // GGUF_LOAD_ERROR.
    if (!b.ok() || !bind_token_embd(ctx, hp, w)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const audio_lm::DecGeometry geo{hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_n_layers};
    // The callback only logs the layer and the two dtype values as integers.
    audio_lm::bind_dec_blocks(b, geo, w.dec_blocks, [](int layer, ggml_type gate, ggml_type up) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", layer,
                int(gate), int(up));
    });
    w.output_norm = b.f32("dec.output_norm.weight", {H});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::qwen3_asr
