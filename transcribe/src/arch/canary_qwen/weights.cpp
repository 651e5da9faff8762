// The weight catalogue: the FastConformer encoder's tensors through the shared binder, then
// the projection and the language model, each looked up with its allowed types and shape.
#include "arch/canary_qwen/canary_qwen_model.h"

namespace transcribe::canary_qwen {
namespace {

constexpr auto& k_f32 = fastconformer::k_types_f32;
constexpr auto& k_matrix = fastconformer::k_types_matrix;

} // namespace

transcribe_status build_canary_qwen_weights(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = fastconformer::bind_encoder_weights(ctx, hp.encoder, hp.fe.num_mels, "", k_family, w.enc);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int64_t D = hp.encoder.d_model, P = hp.output_dim, H = hp.dec_hidden, V = hp.dec_vocab_size;
    weights::Binder b(ctx, k_family);
    b.bind(w.proj_w, "enc.proj.weight", k_matrix, {D, P});
    b.bind(w.proj_b, "enc.proj.bias", k_f32, {P});
    b.bind(w.token_embd, "dec.token_embd.weight", k_matrix, {H, V});
    if (b.ok()) {
        audio_lm::TensorBinder blocks(ctx, k_family);
        const audio_lm::DecGeometry geo{H, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                                        hp.dec_n_layers};
        if (!audio_lm::bind_dec_blocks(blocks, geo, w.dec_blocks, nullptr)) b.fail();
    }
    b.bind(w.output_norm, "dec.output_norm.weight", k_f32, {H});
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::canary_qwen
