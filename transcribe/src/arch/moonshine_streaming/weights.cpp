// Binds the moonshine_streaming tensor catalogue in catalogue order.
#include "arch/moonshine/weight_binder.h"
#include "arch/moonshine_streaming/streaming_model.h"

namespace transcribe::moonshine_streaming {

transcribe_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                    MoonshineStreamingWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // E is the encoder width, A the total attention width (heads times head dim), D the decoder
    // width.
    const int64_t E = hp.enc_d_model, A = int64_t(hp.enc_n_heads) * hp.enc_head_dim, D = hp.dec_d_model;
    moonshine::WeightBinder b(ctx, k_family);
    b.f32(w.comp_log_k, "enc.embedder.comp.log_k", {1});
    // Maps one frame_len block of samples to E features.
    b.mat(w.embed_linear, "enc.embedder.linear.weight", hp.frame_len, E);
    b.conv(w.conv1_w, "enc.embedder.conv1.weight", 5, E, 2 * E);
    b.f32(w.conv1_b, "enc.embedder.conv1.bias", {2 * E});
    b.conv(w.conv2_w, "enc.embedder.conv2.weight", 5, 2 * E, E);
    b.f32(w.conv2_b, "enc.embedder.conv2.bias", {E});
    b.f32(w.enc_final_norm, "enc.final_norm.weight", {E});
    moonshine::bind_encoder_blocks(b, w.enc_blocks, hp.enc_n_layers, E, A, hp.enc_ffn_dim);
    // One learned position per frame, up to max_position_embeddings.
    b.mat(w.adapter_pos_emb, "adapter.pos_emb.weight", E, hp.max_position_embeddings);
    // Bound only when the file declares a projection from E to D.
    if (hp.adapter_has_proj) b.mat(w.adapter_proj, "adapter.proj.weight", E, D);
    b.mat(w.token_embd, "dec.token_embd.weight", D, hp.dec_vocab_size);
    b.f32(w.dec_final_norm, "dec.final_norm.weight", {D});
    b.mat(w.lm_head, "dec.lm_head.weight", D, hp.dec_vocab_size);
    moonshine::bind_decoder_blocks(b, w.dec_blocks, hp.dec_n_layers, D, hp.dec_ffn_dim);
    // One status for all bindings, taken from the binder.
    return b.ok() ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

} // namespace transcribe::moonshine_streaming
