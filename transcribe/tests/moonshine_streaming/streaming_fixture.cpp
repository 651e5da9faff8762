#include "streaming_fixture.h"

#include "random_weights.h"

namespace streaming_test {

using transcribe::testkit::GgufFixture;

std::vector<std::string> tiny_pieces(int vocab) {
    std::vector<std::string> p{"<s>", "</s>"};
    for (int i = 2; i < vocab; ++i) p.push_back(std::string(1, char('a' + (i - 2) % 26)) + (i >= 28 ? "q" : ""));
    return p;
}

void write_model(GgufFixture& f, const TinyConfig& c) {
    f.set_str("general.architecture", "moonshine_streaming");
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_arr_str("tokenizer.ggml.tokens", tiny_pieces(c.vocab));
    const std::string p = "stt.moonshine_streaming.";
    f.set_u32(p + "encoder.n_layers", c.enc_layers).set_u32(p + "encoder.d_model", c.enc_d);
    f.set_u32(p + "encoder.n_heads", c.enc_heads).set_u32(p + "encoder.head_dim", c.enc_head_dim);
    f.set_u32(p + "encoder.ffn_dim", c.enc_ffn).set_str(p + "encoder.activation", "gelu");
    f.set_f32(p + "encoder.frame_ms", 0.5f).set_u32(p + "encoder.frame_len", c.frame_len);
    f.set_arr_i32(p + "encoder.sliding_windows", c.windows);
    f.set_u32(p + "decoder.n_layers", c.dec_layers).set_u32(p + "decoder.d_model", c.dec_d);
    f.set_u32(p + "decoder.n_heads", c.dec_heads).set_u32(p + "decoder.head_dim", c.dec_d / c.dec_heads);
    f.set_u32(p + "decoder.ffn_dim", c.dec_ffn).set_str(p + "decoder.activation", "silu");
    f.set_u32(p + "decoder.vocab_size", c.vocab).set_u32(p + "decoder.max_position_embeddings", c.max_positions);
    f.set_u32(p + "bos_token_id", c.start).set_u32(p + "eos_token_id", c.eos);
    f.set_u32(p + "pad_token_id", c.eos).set_u32(p + "decoder_start_token_id", c.start);
    f.set_bool(p + "adapter_has_proj", c.adapter_proj);
    f.set_str("stt.frontend.type", "raw").set_u32("stt.frontend.sample_rate", 16000);

    uint64_t seed = c.seed;
    auto rnd = [&](size_t n, float s) { return transcribe::testkit::random_normal(n, seed++, s); };
    auto ones = [&](size_t n) {
        std::vector<float> v = rnd(n, 0.1f);
        for (float& x : v) x += 1.0f;
        return v;
    };
    auto mat = [&](const std::string& name, int64_t in, int64_t out, float s) {
        f.add_tensor(name, {in, out}, rnd(size_t(in * out), s));
    };
    auto vec = [&](const std::string& name, int64_t n) { f.add_tensor(name, {n}, rnd(size_t(n), 0.1f)); };
    auto norm = [&](const std::string& name, int64_t n) { f.add_tensor(name, {n}, ones(size_t(n))); };
    const int64_t E = c.enc_d, A = int64_t(c.enc_heads) * c.enc_head_dim, D = c.dec_d;
    f.add_tensor("enc.embedder.comp.log_k", {1}, {0.3f});
    mat("enc.embedder.linear.weight", c.frame_len, E, 0.4f);
    f.add_tensor("enc.embedder.conv1.weight", {5, E, 2 * E}, rnd(size_t(5 * E * 2 * E), 0.15f));
    vec("enc.embedder.conv1.bias", 2 * E);
    f.add_tensor("enc.embedder.conv2.weight", {5, 2 * E, E}, rnd(size_t(5 * 2 * E * E), 0.15f));
    vec("enc.embedder.conv2.bias", E);
    norm("enc.final_norm.weight", E);
    for (int l = 0; l < c.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        norm(b + "norm_attn.weight", E);
        for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight"}) mat(b + m, E, A, c.scale);
        mat(b + "attn.out.weight", A, E, c.scale);
        norm(b + "norm_ffn.weight", E);
        mat(b + "ffn.fc1.weight", E, c.enc_ffn, c.scale);
        vec(b + "ffn.fc1.bias", c.enc_ffn);
        mat(b + "ffn.fc2.weight", c.enc_ffn, E, c.scale);
        vec(b + "ffn.fc2.bias", E);
    }
    mat("adapter.pos_emb.weight", E, c.max_positions, 0.5f);
    if (c.adapter_proj) mat("adapter.proj.weight", E, D, c.scale);
    const std::vector<float> embd = rnd(size_t(D * c.vocab), 1.0f);
    f.add_tensor("dec.token_embd.weight", {D, c.vocab}, embd);
    norm("dec.final_norm.weight", D);
    if (c.self_predicting)
        f.add_tensor("dec.lm_head.weight", {D, c.vocab}, embd);
    else
        mat("dec.lm_head.weight", D, c.vocab, 1.0f);
    const float dec_scale = c.self_predicting ? 0.01f : c.scale;
    for (int l = 0; l < c.dec_layers; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".";
        norm(b + "norm_self.weight", D);
        for (const char* m : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                              "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight",
                              "cross_attn.out.weight"})
            mat(b + m, D, D, dec_scale);
        norm(b + "norm_cross.weight", D);
        norm(b + "norm_ffn.weight", D);
        mat(b + "ffn.fc1.weight", D, 2 * c.dec_ffn, dec_scale);
        vec(b + "ffn.fc1.bias", 2 * c.dec_ffn);
        mat(b + "ffn.fc2.weight", c.dec_ffn, D, dec_scale);
        vec(b + "ffn.fc2.bias", D);
    }
}

std::string write_model_file(const TinyConfig& c, const std::string& stem) {
    GgufFixture f;
    write_model(f, c);
    const std::string path = transcribe::testkit::temp_path(stem);
    f.write(path);
    return path;
}

std::vector<float> tiny_audio(int n, uint64_t seed) {
    return transcribe::testkit::random_uniform(size_t(n), seed, -0.5f, 0.5f);
}

} // namespace streaming_test
