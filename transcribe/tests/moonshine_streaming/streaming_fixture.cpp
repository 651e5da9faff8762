/*
 * Writes a tiny random-weight moonshine_streaming model into a GgufFixture for the tests and for
 * the fuzz seeds. write_model first sets every hyperparameter key under one prefix, then writes
 * the tensors through a TensorWriter seeded from the config, so the same TinyConfig always gives
 * the same weights. Tensor shapes come from the same config fields as the keys, so the two always
 * agree. write_model_file wraps this and saves the fixture to a temporary file, returning its
 * path.
 */
#include "streaming_fixture.h"

namespace streaming_test {

using transcribe::testkit::GgufFixture;
using namespace moonshine_test;

namespace {
// Passed to both tiny_pieces and write_tiny_header, so the vocabulary written into the file
// matches the pieces the tests compare against.
constexpr const char* k_piece_suffix = "q";
}

std::vector<std::string> tiny_pieces(int vocab) { return moonshine_test::tiny_pieces(vocab, k_piece_suffix); }

void write_model(GgufFixture& f, const TinyConfig& c) {
    write_tiny_header(f, "moonshine_streaming", c.vocab, k_piece_suffix);
    const std::string p = "stt.moonshine_streaming.";
    f.set_u32(p + "encoder.n_layers", c.enc_layers).set_u32(p + "encoder.d_model", c.enc_d);
    f.set_u32(p + "encoder.n_heads", c.enc_heads).set_u32(p + "encoder.head_dim", c.enc_head_dim);
    f.set_u32(p + "encoder.ffn_dim", c.enc_ffn).set_str(p + "encoder.activation", "gelu");
    f.set_f32(p + "encoder.frame_ms", 0.5f).set_u32(p + "encoder.frame_len", c.frame_len);
    f.set_arr_i32(p + "encoder.sliding_windows", c.windows);
    f.set_u32(p + "decoder.n_layers", c.dec_layers).set_u32(p + "decoder.d_model", c.dec_d);
    // head_dim is derived rather than configured, and the division is integer: with the defaults
    // it is 16 / 2 = 8, so dec_d should stay a multiple of dec_heads.
    f.set_u32(p + "decoder.n_heads", c.dec_heads).set_u32(p + "decoder.head_dim", c.dec_d / c.dec_heads);
    f.set_u32(p + "decoder.ffn_dim", c.dec_ffn).set_str(p + "decoder.activation", "silu");
    f.set_u32(p + "decoder.vocab_size", c.vocab).set_u32(p + "decoder.max_position_embeddings", c.max_positions);
    f.set_u32(p + "bos_token_id", c.start).set_u32(p + "eos_token_id", c.eos);
    f.set_u32(p + "pad_token_id", c.eos).set_u32(p + "decoder_start_token_id", c.start);
    f.set_bool(p + "adapter_has_proj", c.adapter_proj);
    f.set_str("stt.frontend.type", "raw").set_u32("stt.frontend.sample_rate", 16000);

    TensorWriter w(f, c.seed);
    // A is the attention width (heads times head_dim). With the defaults it is 2 * 6 = 12,
    // narrower than E = 16, so the encoder blocks project between the two widths.
    const int64_t E = c.enc_d, A = int64_t(c.enc_heads) * c.enc_head_dim, D = c.dec_d;
    w.raw("enc.embedder.comp.log_k", {1}, {0.3f});
    w.mat("enc.embedder.linear.weight", c.frame_len, E, 0.4f);
    // Kernel width 5, mapping E to 2E channels. With the defaults the random tensor holds 5 * 16 *
    // 32 = 2560 values, matching the shape.
    w.raw("enc.embedder.conv1.weight", {5, E, 2 * E}, w.random(size_t(5 * E * 2 * E), 0.15f));
    w.vec("enc.embedder.conv1.bias", 2 * E);
    w.raw("enc.embedder.conv2.weight", {5, 2 * E, E}, w.random(size_t(5 * 2 * E * E), 0.15f));
    w.vec("enc.embedder.conv2.bias", E);
    w.norm("enc.final_norm.weight", E);
    write_encoder_blocks(w, c.enc_layers, E, A, c.enc_ffn, c.scale);
    w.mat("adapter.pos_emb.weight", E, c.max_positions, 0.5f);
    if (c.adapter_proj) w.mat("adapter.proj.weight", E, D, c.scale);
    // The embedding values are kept so that the self-predicting variant can write the very same
    // matrix as lm_head.
    const std::vector<float> embd = w.random(size_t(D * c.vocab), 1.0f);
    w.raw("dec.token_embd.weight", {D, c.vocab}, embd);
    w.norm("dec.final_norm.weight", D);
    if (c.self_predicting)
        w.raw("dec.lm_head.weight", {D, c.vocab}, embd);
    else
        w.mat("dec.lm_head.weight", D, c.vocab, 1.0f);
    // For the looping model the blocks get scale 0.01, so they barely change the residual. The
    // head equal to the embedding then makes each token score itself highest.
    write_decoder_blocks(w, c.dec_layers, D, c.dec_ffn, c.self_predicting ? 0.01f : c.scale);
}

std::string write_model_file(const TinyConfig& c, const std::string& stem) {
    GgufFixture f;
    write_model(f, c);
    return write_temp(f, stem);
}

} // namespace streaming_test
