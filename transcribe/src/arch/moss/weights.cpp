// Binding the tensors of a model file by name, type and shape.
#include "blocks/audio_lm/tensor_binder.h"
#include "arch/moss/moss_model.h"
#include "debug/log.h"

namespace transcribe::moss {
namespace {

// Looks the tensor up by name directly rather than through the binder. It then checks for a rank-2
// matrix type of shape [dec_hidden, dec_vocab_size]. On any failure it returns false and leaves
// w.token_embd unchanged.
bool bind_token_embd(ggml_context* ctx, const MossHParams& hp, MossWeights& w) {
    ggml_tensor* t = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!t) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moss: missing tensor \"dec.token_embd.weight\"");
        return false;
    }
    // Rows are gathered by id and the output head multiplies by it: a matrix type, two extents.
    if (!weights::type_and_rank_ok(t, weights::k_matrix, 2, k_family)) return false;
    // ne[0] is the innermost extent, so each vocabulary row holds dec_hidden values.
    if (t->ne[0] != hp.dec_hidden || t->ne[1] != hp.dec_vocab_size) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(hp.dec_hidden), static_cast<long long>(hp.dec_vocab_size));
        return false;
    }
    w.token_embd = t;
    return true;
}

} // namespace

// A null context is an argument error. Every other failure becomes a load error. The binder keeps
// a running ok state, so the bindings in each group all run, and one b.ok() check reports the
// group.
transcribe_status build_moss_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    audio_lm::TensorBinder b(ctx, k_family);
    const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, H = hp.dec_hidden;
    w.conv0_w = b.conv("enc.conv.0.weight", {3, hp.enc_num_mel_bins, D});
    w.conv0_b = b.f32("enc.conv.0.bias", {D});
    w.conv1_w = b.conv("enc.conv.1.weight", {3, D, D});
    w.conv1_b = b.f32("enc.conv.1.bias", {D});
    w.pos_emb = b.f32("enc.pos_emb.weight", {D, hp.enc_max_source_positions});
    w.final_norm_w = b.f32("enc.final_norm.weight", {D});
    w.final_norm_b = b.f32("enc.final_norm.bias", {D});
    audio_lm::bind_enc_blocks(b, hp.enc_n_layers, D, F, /*key_bias=*/false, w.enc_blocks);
    w.adaptor_fc1_w = b.mat("adaptor.fc1.weight", {hp.adaptor_input_dim, H});
    w.adaptor_fc1_b = b.f32("adaptor.fc1.bias", {H});
    w.adaptor_fc2_w = b.mat("adaptor.fc2.weight", {H, H});
    w.adaptor_fc2_b = b.f32("adaptor.fc2.bias", {H});
    w.adaptor_norm_w = b.f32("adaptor.norm_out.weight", {H});
    w.adaptor_norm_b = b.f32("adaptor.norm_out.bias", {H});
    // The token embedding is bound only if the encoder and adaptor bindings all succeeded. If it
    // is missing or misshapen, the decoder blocks are never bound.
    if (!b.ok() || !bind_token_embd(ctx, hp, w)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const audio_lm::DecGeometry geo{hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_n_layers};
    // The callback only logs the layer whose feed-forward gate and up tensors differ in type; the
    // failure itself is recorded in the binder's ok state.
    audio_lm::bind_dec_blocks(b, geo, w.dec_blocks, [](int layer, ggml_type, ggml_type) {
        log_msg(TRANSCRIBE_LOG_LEVEL_ERROR, "moss: ffn gate/up dtype mismatch at layer %d", layer);
    });
    w.output_norm = b.f32("dec.output_norm.weight", {H});
    // The decoder blocks and the output norm are covered only by this final check.
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::moss
