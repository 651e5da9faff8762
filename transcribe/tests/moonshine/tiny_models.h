#pragma once
// What the tests of both moonshine families share: the tiny vocabulary and random tensors of
// their model files, test audio, a loaded model with its session, and reference runs.
#include <cstdint>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "transcribe.h"

namespace moonshine_test {

// "<s>", "</s>", then one letter per id; ids from 28 on carry `suffix`.
std::vector<std::string> tiny_pieces(int vocab, const char* suffix);
// The architecture and a tiny tokenizer.
void write_tiny_header(transcribe::testkit::GgufFixture& f, const char* architecture, int vocab,
                       const char* suffix);

// Seeded random tensors, one seed per tensor in the order they are written.
class TensorWriter {
public:
    TensorWriter(transcribe::testkit::GgufFixture& f, uint64_t seed) : f_(f), seed_(seed) {}
    std::vector<float> random(size_t n, float scale);
    void mat(const std::string& name, int64_t in, int64_t out, float scale);
    void vec(const std::string& name, int64_t n);  // small values
    void norm(const std::string& name, int64_t n); // values near 1
    void raw(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values);

private:
    transcribe::testkit::GgufFixture& f_;
    uint64_t seed_;
};

// "enc.blocks.%d.*": model width e, attention width a.
void write_encoder_blocks(TensorWriter& w, int layers, int64_t e, int64_t a, int64_t ffn, float scale);
// "dec.blocks.%d.*" with a SwiGLU feed-forward.
void write_decoder_blocks(TensorWriter& w, int layers, int64_t d, int64_t ffn, float scale);
// Writes the fixture to a fresh temporary file and returns its path.
std::string write_temp(transcribe::testkit::GgufFixture& f, const std::string& stem);
// Deterministic test audio.
std::vector<float> tiny_audio(int n, uint64_t seed);

// A model and a session of two threads.
struct LoadedBase {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    explicit LoadedBase(const std::string& path, int kv_type = TRANSCRIBE_KV_AUTO);
    ~LoadedBase();
    LoadedBase(const LoadedBase&) = delete;
    LoadedBase& operator=(const LoadedBase&) = delete;
    transcribe_status run(const std::vector<float>& audio);
    std::string text() const { return transcribe_full_text(session); }
};

// What the PyTorch reference computed for one input.
struct Reference {
    std::vector<float> encoder; // T x E
    std::vector<float> adapted; // T x D, when the family has an adapter
    std::vector<int> tokens;
    bool ended = false; // the end token came
    std::string text;
};

struct ReferenceJob {
    std::string model;
    std::vector<float> audio;
    std::vector<std::string> pieces; // the model's vocabulary, for the text
};

// Runs `script` once over every job: starting torch dominates the cost of a reference.
std::vector<Reference> run_references(const std::string& script, const std::vector<ReferenceJob>& jobs);

} // namespace moonshine_test
