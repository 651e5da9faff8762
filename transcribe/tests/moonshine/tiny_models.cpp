/*
 * Builds tiny moonshine model files and runs them for tests. It writes a letter vocabulary and
 * seeded random tensors for each encoder and decoder block, saves the fixture to a temporary file,
 * loads it with a two-thread session, and runs a reference script over many jobs in one call.
 * TensorWriter takes the next seed for every tensor, so the order of the writer calls fixes every
 * weight. The reference outputs come back per job as encoder frames, optional adapter frames,
 * token ids and the text built from those ids.
 */
#include "tiny_models.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "random_weights.h"
#include "reference.h"

namespace moonshine_test {

namespace tk = transcribe::testkit;

std::vector<std::string> tiny_pieces(int vocab, const char* suffix) {
    std::vector<std::string> p{"<s>", "</s>"};
    // Ids 2 to 27 map to 'a' to 'z'. From id 28 the letters start again with `suffix` appended, so
    // id 28 becomes "a" plus the suffix. Pieces stay distinct for vocabularies of up to 54
    // entries.
    for (int i = 2; i < vocab; ++i) p.push_back(std::string(1, char('a' + (i - 2) % 26)) + (i >= 28 ? suffix : ""));
    return p;
}

void write_tiny_header(tk::GgufFixture& f, const char* architecture, int vocab, const char* suffix) {
    f.set_str("general.architecture", architecture);
    f.set_str("tokenizer.ggml.model", "gpt2");
    f.set_arr_str("tokenizer.ggml.tokens", tiny_pieces(vocab, suffix));
}

// The seed is post-incremented, so each tensor gets its own seed. Adding or moving one writer call
// changes the values of every tensor written after it.
std::vector<float> TensorWriter::random(size_t n, float scale) { return tk::random_normal(n, seed_++, scale); }

void TensorWriter::mat(const std::string& name, int64_t in, int64_t out, float scale) {
    // The shape is {in, out} and holds in*out values; for example in 16 and out 32 give 512 draws.
    f_.add_tensor(name, {in, out}, random(size_t(in * out), scale));
}

void TensorWriter::vec(const std::string& name, int64_t n) { f_.add_tensor(name, {n}, random(size_t(n), 0.1f)); }

void TensorWriter::norm(const std::string& name, int64_t n) {
    std::vector<float> v = random(size_t(n), 0.1f);
    // Adding 1 centres the small draws on 1.0, so each normalisation starts close to the identity.
    for (float& x : v) x += 1.0f;
    f_.add_tensor(name, {n}, v);
}

void TensorWriter::raw(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    f_.add_tensor(name, std::move(shape), values);
}

void write_encoder_blocks(TensorWriter& w, int layers, int64_t e, int64_t a, int64_t ffn, float scale) {
    for (int l = 0; l < layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".";
        w.norm(b + "norm_attn.weight", e);
        // Q, K and V map the model width e to the attention width a, and the output maps a back to
        // e, so a can differ from e.
        for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight"}) w.mat(b + m, e, a, scale);
        w.mat(b + "attn.out.weight", a, e, scale);
        w.norm(b + "norm_ffn.weight", e);
        w.mat(b + "ffn.fc1.weight", e, ffn, scale);
        w.vec(b + "ffn.fc1.bias", ffn);
        w.mat(b + "ffn.fc2.weight", ffn, e, scale);
        w.vec(b + "ffn.fc2.bias", e);
    }
}

void write_decoder_blocks(TensorWriter& w, int layers, int64_t d, int64_t ffn, float scale) {
    for (int l = 0; l < layers; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".";
        w.norm(b + "norm_self.weight", d);
        // All eight attention projections are d x d, so both decoder attentions work at the full
        // model width.
        for (const char* m : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                              "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight",
                              "cross_attn.out.weight"})
            w.mat(b + m, d, d, scale);
        w.norm(b + "norm_cross.weight", d);
        w.norm(b + "norm_ffn.weight", d);
        // fc1 is 2*ffn wide while fc2 reads only ffn: the gated feed-forward combines the two
        // halves of fc1's output before fc2.
        w.mat(b + "ffn.fc1.weight", d, 2 * ffn, scale);
        w.vec(b + "ffn.fc1.bias", 2 * ffn);
        w.mat(b + "ffn.fc2.weight", ffn, d, scale);
        w.vec(b + "ffn.fc2.bias", d);
    }
}

std::string write_temp(tk::GgufFixture& f, const std::string& stem) {
    const std::string path = tk::temp_path(stem);
    f.write(path);
    return path;
}

std::vector<float> tiny_audio(int n, uint64_t seed) { return tk::random_uniform(size_t(n), seed, -0.5f, 0.5f); }

LoadedBase::LoadedBase(const std::string& path, int kv_type) {
    // EXPECT lets construction continue after a failed load. The model then stays null and no
    // session is created, so tests check `session` before using it.
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    if (!model) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.kv_type = kv_type;
    sp.n_threads = 2;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
}

LoadedBase::~LoadedBase() {
    transcribe_session_free(session);
    transcribe_model_free(model);
}

transcribe_status LoadedBase::run(const std::vector<float>& audio) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // Runs with default run parameters on whatever session the constructor created.
    return transcribe_run(session, audio.data(), int(audio.size()), &rp);
}

std::vector<Reference> run_references(const std::string& script, const std::vector<ReferenceJob>& jobs) {
    std::vector<std::string> args, audio_paths, outs;
    for (const auto& j : jobs) {
        // Each job gets its own temporary audio file and output path. All jobs are passed as
        // model, audio, output triples to a single script call.
        audio_paths.push_back(tk::temp_path("moonshine_audio"));
        outs.push_back(tk::temp_path("moonshine_ref"));
        tk::write_f32_file(audio_paths.back(), j.audio);
        args.insert(args.end(), {j.model, audio_paths.back(), outs.back()});
    }
    // A nonzero exit fails the test but does not stop it; the loop below still reads whatever was
    // written.
    EXPECT_EQ(tk::run_reference(script, args), 0);
    std::vector<Reference> refs(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        Reference& r = refs[i];
        // Only the audio input is removed here; the reference output paths are left in place.
        std::remove(audio_paths[i].c_str());
        r.encoder = tk::read_f32_file(outs[i] + "/encoder.f32");
        // Families without an adapter write no adapted file, and their `adapted` stays empty.
        if (std::filesystem::exists(outs[i] + "/adapted.f32")) r.adapted = tk::read_f32_file(outs[i] + "/adapted.f32");
        const std::vector<float> t = tk::read_f32_file(outs[i] + "/tokens.f32");
        // An empty token file leaves the reference with no tokens, no text and `ended` false.
        if (t.empty()) continue;
        // The last float is the end flag and every earlier float is a token id. For example {5, 9,
        // 1} gives tokens 5 and 9 with `ended` true, and the text is the pieces of ids 5 and 9
        // joined.
        r.ended = t.back() != 0.0f;
        for (size_t k = 0; k + 1 < t.size(); ++k) {
            r.tokens.push_back(int(t[k]));
            r.text += jobs[i].pieces[size_t(t[k])];
        }
    }
    return refs;
}

} // namespace moonshine_test
