/*
 * Builds a loadable tiny moonshine model in memory: the shared header and tokenizer, then every
 * hyperparameter key taken from the config, then random tensors drawn from the config's seed. The
 * same config always yields the same file, which lets a test write it twice, or hand one path to
 * both the library and the reference. The tensor shapes follow the config's sizes, so a key
 * changed without its config field leaves keys and tensors out of step.
 */
#include "moonshine_fixture.h"

#include "tiny_models.h"

namespace moonshine_test {

using transcribe::testkit::GgufFixture;

namespace {
// The same suffix goes into the header and into the tokenizer pieces handed to the reference, so
// both sides decode ids to the same text.
constexpr const char* k_piece_suffix = "x";
}

std::vector<std::string> tiny_pieces(int vocab) { return tiny_pieces(vocab, k_piece_suffix); }

// The pad token reuses the end token, and the start token serves as both the beginning token and
// the decoder's first input.
void write_model(GgufFixture& f, const TinyConfig& c) {
    write_tiny_header(f, "moonshine", c.vocab, k_piece_suffix);
    const std::string p = "stt.moonshine.";
    f.set_u32(p + "encoder.n_layers", c.enc_layers).set_u32(p + "encoder.d_model", c.d);
    f.set_u32(p + "encoder.n_heads", c.n_heads).set_u32(p + "encoder.ffn_dim", c.enc_ffn);
    f.set_str(p + "encoder.activation", "gelu");
    f.set_u32(p + "decoder.n_layers", c.dec_layers).set_u32(p + "decoder.d_model", c.d);
    f.set_u32(p + "decoder.n_heads", c.n_heads).set_u32(p + "decoder.ffn_dim", c.dec_ffn);
    f.set_u32(p + "decoder.max_position_embeddings", c.max_positions).set_u32(p + "decoder.vocab_size", c.vocab);
    f.set_str(p + "decoder.activation", "silu");
    f.set_u32(p + "bos_token_id", c.start).set_u32(p + "eos_token_id", c.eos);
    f.set_u32(p + "pad_token_id", c.eos).set_u32(p + "decoder_start_token_id", c.start);
    f.set_f32(p + "partial_rotary_factor", c.rotary);
    // The pad key is written only for a positive multiple, so a zero leaves the loader's default
    // in place.
    if (c.pad_multiple > 0) f.set_u32(p + "pad_head_dim_to_multiple_of", c.pad_multiple);
    f.set_arr_u32(p + "conv_stem.channels", {c.channels.begin(), c.channels.end()});
    f.set_arr_u32(p + "conv_stem.kernel_sizes", {c.kernels.begin(), c.kernels.end()});
    f.set_arr_u32(p + "conv_stem.strides", {c.strides.begin(), c.strides.end()});
    f.set_str("stt.frontend.type", "raw").set_u32("stt.frontend.sample_rate", 16000);

    TensorWriter w(f, c.seed);
    const int64_t d = c.d;
    const auto& ch = c.channels;
    const auto& k = c.kernels;
    // Conv weights are laid out as kernel, input channels, output channels; the first layer reads
    // one channel of raw audio and has no bias.
    w.raw("enc.conv.0.weight", {k[0], 1, ch[0]}, w.random(size_t(k[0] * ch[0]), 0.5f));
    w.raw("enc.conv.1.weight", {k[1], ch[0], ch[1]}, w.random(size_t(k[1] * ch[0] * ch[1]), 0.3f));
    w.vec("enc.conv.1.bias", ch[1]);
    w.raw("enc.conv.2.weight", {k[2], ch[1], ch[2]}, w.random(size_t(k[2] * ch[1] * ch[2]), 0.3f));
    w.vec("enc.conv.2.bias", ch[2]);
    // The stem's norm is d wide, which is why the last stem channel has to equal the encoder
    // width.
    w.norm("enc.conv.norm.weight", d);
    w.vec("enc.conv.norm.bias", d);
    w.norm("enc.final_norm.weight", d);
    write_encoder_blocks(w, c.enc_layers, d, d, c.enc_ffn, c.scale);
    // This is the only vocabulary projection written; the loader refuses untied heads, so the
    // output head reuses it.
    w.raw("dec.token_embd.weight", {d, c.vocab}, w.random(size_t(d * c.vocab), 1.0f));
    w.norm("dec.final_norm.weight", d);
    write_decoder_blocks(w, c.dec_layers, d, c.dec_ffn, c.scale);
}

// The caller owns the returned file and removes it when done.
std::string write_model_file(const TinyConfig& c, const std::string& stem) {
    GgufFixture f;
    write_model(f, c);
    return write_temp(f, stem);
}

} // namespace moonshine_test
