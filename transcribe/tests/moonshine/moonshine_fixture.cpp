#include "moonshine_fixture.h"

#include "random_weights.h"

namespace moonshine_test {

using transcribe::testkit::GgufFixture;

std::vector<std::string> tiny_pieces(int vocab) {
    std::vector<std::string> p{"<s>", "</s>"};
    for (int i = 2; i < vocab; ++i) p.push_back(std::string(1, char('a' + (i - 2) % 26)) + (i >= 28 ? "x" : ""));
    return p;
}

void write_model(GgufFixture& f, const TinyConfig& c) {
    f.set_str("general.architecture", "moonshine");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_arr_str("tokenizer.ggml.tokens", tiny_pieces(c.vocab));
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
    if (c.pad_multiple > 0) f.set_u32(p + "pad_head_dim_to_multiple_of", c.pad_multiple);
    f.set_arr_u32(p + "conv_stem.channels", {c.channels.begin(), c.channels.end()});
    f.set_arr_u32(p + "conv_stem.kernel_sizes", {c.kernels.begin(), c.kernels.end()});
    f.set_arr_u32(p + "conv_stem.strides", {c.strides.begin(), c.strides.end()});
    f.set_str("stt.frontend.type", "raw").set_u32("stt.frontend.sample_rate", 16000);

    uint64_t seed = c.seed;
    auto rnd = [&](size_t n, float s) { return transcribe::testkit::random_normal(n, seed++, s); };
    auto ones = [&](size_t n) {
        std::vector<float> v = rnd(n, 0.1f);
        for (float& x : v) x += 1.0f;
        return v;
    };
    auto mat = [&](const std::string& name, int64_t in, int64_t out) {
        f.add_tensor(name, {in, out}, rnd(size_t(in * out), c.scale));
    };
    auto vec = [&](const std::string& name, int64_t n) { f.add_tensor(name, {n}, rnd(size_t(n), 0.1f)); };
    auto norm = [&](const std::string& name, int64_t n) { f.add_tensor(name, {n}, ones(size_t(n))); };
    const int64_t d = c.d;
    const auto& ch = c.channels;
    const auto& k = c.kernels;
    f.add_tensor("enc.conv.0.weight", {k[0], 1, ch[0]}, rnd(size_t(k[0] * ch[0]), 0.5f));
    f.add_tensor("enc.conv.1.weight", {k[1], ch[0], ch[1]}, rnd(size_t(k[1] * ch[0] * ch[1]), 0.3f));
    vec("enc.conv.1.bias", ch[1]);
    f.add_tensor("enc.conv.2.weight", {k[2], ch[1], ch[2]}, rnd(size_t(k[2] * ch[1] * ch[2]), 0.3f));
    vec("enc.conv.2.bias", ch[2]);
    norm("enc.conv.norm.weight", d);
    vec("enc.conv.norm.bias", d);
    norm("enc.final_norm.weight", d);
    for (int l = 0; l < c.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        norm(b + "norm_attn.weight", d);
        for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"}) mat(b + m, d, d);
        norm(b + "norm_ffn.weight", d);
        mat(b + "ffn.fc1.weight", d, c.enc_ffn);
        vec(b + "ffn.fc1.bias", c.enc_ffn);
        mat(b + "ffn.fc2.weight", c.enc_ffn, d);
        vec(b + "ffn.fc2.bias", d);
    }
    f.add_tensor("dec.token_embd.weight", {d, c.vocab}, rnd(size_t(d * c.vocab), 1.0f));
    norm("dec.final_norm.weight", d);
    for (int l = 0; l < c.dec_layers; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".";
        norm(b + "norm_self.weight", d);
        for (const char* m : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                              "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight",
                              "cross_attn.out.weight"})
            mat(b + m, d, d);
        norm(b + "norm_cross.weight", d);
        norm(b + "norm_ffn.weight", d);
        mat(b + "ffn.fc1.weight", d, 2 * c.dec_ffn);
        vec(b + "ffn.fc1.bias", 2 * c.dec_ffn);
        mat(b + "ffn.fc2.weight", c.dec_ffn, d);
        vec(b + "ffn.fc2.bias", d);
    }
}

std::string write_model_file(const TinyConfig& c, const std::string& stem) {
    GgufFixture f;
    write_model(f, c);
    const std::string path = transcribe::testkit::temp_path(stem);
    f.write(path);
    return path;
}

std::vector<float> tiny_audio(int n, uint64_t seed) { return transcribe::testkit::random_uniform(size_t(n), seed, -0.5f, 0.5f); }

} // namespace moonshine_test
