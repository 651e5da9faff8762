/*
 * Test helpers that make seeded random Silero weights for a given geometry, write them as a GGUF
 * or as the legacy .bin layout, load either file on the CPU backend, and score audio through the
 * public streaming calls. random_weights fills a collection keyed by tensor name that both
 * fill_gguf and bin_bytes read, so the same values reach both file forms. load turns a path into a
 * model, and score feeds audio in chosen piece sizes and gathers the probabilities. test_audio
 * builds repeatable audio in 512-sample frames that cycles through silence, tones and noise.
 */
#include "silero_fixture.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include "ggml.h"
#include "random_weights.h"

namespace silero_test {
namespace {

struct LegacyRow {
    const char* legacy;
    const char* name;
};
// Pairs each legacy tensor name with its GGUF name; entries of BinOptions::order index this table,
// and the default writes all 15 records in table order.
const LegacyRow k_rows[] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight"},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias"},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight"},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias"},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight"},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias"},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight"},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias"},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih"},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh"},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih"},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh"},
    {"_model.decoder.decoder.2.weight", "head.weight"},
    {"_model.decoder.decoder.2.bias", "head.bias"},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis"},
};

// Appends v as four bytes, least significant first, whatever the host byte order.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Element count is the product of ne; values are seeded normal samples times scale.
Tensor make(std::vector<int64_t> ne, uint64_t seed, float scale) {
    size_t n = 1;
    for (int64_t d : ne) n *= size_t(d);
    return Tensor{std::move(ne), transcribe::testkit::random_normal(n, seed, scale)};
}

} // namespace

// Seeds are seed plus 0, 10..13, 20..23 and 30..35, so no two tensors share a stream.
Weights random_weights(const Geometry& g, uint64_t seed) {
    Weights w;
    const int64_t bins = g.n_fft / 2 + 1, h = g.lstm_hidden;
    // n_fft rows by 2*bins columns; n_fft 256 gives 129 bins and 258 columns.
    w["frontend.stft_basis"] = make({g.n_fft, 2 * bins}, seed, 0.08f);
    for (int i = 0; i < 4; ++i) {
        const int64_t cin = g.encoder_channels[size_t(i)], cout = g.encoder_channels[size_t(i) + 1];
        const std::string p = "enc." + std::to_string(i) + ".conv.";
        // Kernel 3 by cin by cout, scaled by 1.2/sqrt(3*cin) so wider inputs get smaller weights.
        w[p + "weight"] = make({3, cin, cout}, seed + 10 + uint64_t(i), 1.2f / std::sqrt(3.0f * float(cin)));
        w[p + "bias"] = make({cout}, seed + 20 + uint64_t(i), 0.1f);
    }
    // The four gates are stacked as 4*h; the input scale is 0.15 when the last encoder width is
    // 128 and grows for narrower ones.
    w["lstm.weight_ih"] = make({g.encoder_channels[4], 4 * h}, seed + 30, 0.15f * std::sqrt(128.0f / float(g.encoder_channels[4])));
    w["lstm.weight_hh"] = make({h, 4 * h}, seed + 31, 0.15f);
    w["lstm.bias_ih"] = make({4 * h}, seed + 32, 0.2f);
    w["lstm.bias_hh"] = make({4 * h}, seed + 33, 0.2f);
    // With h = 16 the head scale is 0.6*sqrt(8), about 1.7.
    w["head.weight"] = make({h}, seed + 34, 0.6f * std::sqrt(128.0f / float(h)));
    w["head.bias"] = make({1}, seed + 35, 0.3f);
    return w;
}

// Writes the geometry as metadata keys, then each tensor under its GGUF name; callers may still
// change keys or add tensors before writing.
void fill_gguf(transcribe::testkit::GgufFixture& f, const Geometry& g, const Weights& w) {
    f.set_str("general.architecture", "silero_vad")
        .set_u32("stt.frontend.sample_rate", g.sample_rate)
        .set_u32("stt.frontend.n_fft", g.n_fft)
        .set_u32("stt.frontend.hop_length", g.hop_length)
        .set_u32("stt.vad.frame_samples", g.frame_samples)
        .set_u32("stt.silero_vad.context_samples", g.context_samples)
        .set_u32("stt.silero_vad.reflect_pad", g.reflect_pad)
        .set_u32("stt.silero_vad.lstm_hidden", g.lstm_hidden)
        .set_arr_i32("stt.silero_vad.encoder_channels", g.encoder_channels)
        .set_arr_i32("stt.silero_vad.encoder_strides", g.encoder_strides);
    for (const auto& [name, t] : w) f.add_tensor(name, t.ne, t.data);
}

std::string write_gguf(const std::string& stem, const Geometry& g, const Weights& w) {
    transcribe::testkit::GgufFixture f;
    fill_gguf(f, g, w);
    const std::string path = transcribe::testkit::temp_path(stem + ".gguf");
    // An empty path tells the caller the write failed.
    if (!f.write(path)) return "";
    return path;
}

std::vector<uint8_t> bin_bytes(const Weights& w, const BinOptions& opt) {
    std::vector<uint8_t> out;
    // Header: magic, name length 10, the 10-byte name, three version words, then 19 fixed words,
    // 106 bytes in all; each record follows as rank, name length, type (1 half, 0 f32),
    // dimensions, legacy name and data.
    put_u32(out, 0x67676d6c);
    put_u32(out, 10);
    for (char c : std::string("silero-16k")) out.push_back(uint8_t(c));
    for (uint32_t v : opt.version) put_u32(out, v);
    for (uint32_t v : {512u, 64u, 4u, 129u, 128u, 3u, 128u, 64u, 3u, 64u, 64u, 3u, 64u, 128u, 3u, 128u, 128u, 128u, 1u})
        put_u32(out, v);
    std::vector<int> order = opt.order;
    // A caller-given order may skip or repeat records, which the damaged-file tests use.
    if (order.empty())
        for (int i = 0; i < 15; ++i) order.push_back(i);
    for (int i : order) {
        const LegacyRow& row = k_rows[i];
        const Tensor& t = w.at(row.name);
        std::vector<uint32_t> dims;
        // The basis is stored as rank 3 with a middle dimension of 1, head.bias as rank 0 with no
        // dimensions, all others with their GGUF shape.
        if (std::strcmp(row.name, "frontend.stft_basis") == 0)
            dims = {uint32_t(t.ne[0]), 1, uint32_t(t.ne[1])};
        else if (std::strcmp(row.name, "head.bias") != 0)
            for (int64_t d : t.ne) dims.push_back(uint32_t(d));
        put_u32(out, uint32_t(dims.size()));
        put_u32(out, uint32_t(std::strlen(row.legacy)));
        put_u32(out, opt.half ? 1 : 0);
        for (uint32_t d : dims) put_u32(out, d);
        for (const char* c = row.legacy; *c; ++c) out.push_back(uint8_t(*c));
        // Data bytes are copied in host byte order, unlike the header words; half values come from
        // ggml's fp32-to-fp16 conversion, so values beyond half range become infinite.
        for (float v : t.data) {
            if (opt.half) {
                const ggml_fp16_t hv = ggml_fp32_to_fp16(v);
                const auto* b = reinterpret_cast<const uint8_t*>(&hv);
                out.insert(out.end(), b, b + 2);
            } else {
                const auto* b = reinterpret_cast<const uint8_t*>(&v);
                out.insert(out.end(), b, b + 4);
            }
        }
    }
    return out;
}

std::string write_file(const std::string& stem, const std::vector<uint8_t>& bytes) {
    const std::string path = transcribe::testkit::temp_path(stem);
    // The stream is not checked, so a failed write still returns the path and shows up later as a
    // load error.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

transcribe_model* load(const std::string& path, transcribe_status* status) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    // Only the backend changes from the defaults; status is written only when a pointer is given,
    // and the returned model may be null.
    p.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &p, &m);
    if (status) *status = st;
    return m;
}

// 512 samples per frame at 16 kHz; the signal repeats every 16384 samples through four parts of
// 4096: silence, a three-harmonic tone, faint noise, and a tone with 4 Hz tremolo over light
// noise.
std::vector<float> test_audio(size_t frames, uint64_t seed) {
    const size_t n = frames * 512;
    std::vector<float> noise = transcribe::testkit::random_normal(n, seed, 1.0f);
    std::vector<float> out(n, 0.0f);
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        const size_t part = (i / 4096) % 4; // 0.256 s pieces
        // Pitch glides between 80 and 200 Hz at 1.3 Hz; accumulating phase keeps the waveform
        // continuous as the pitch moves.
        const double pitch = 140.0 + 60.0 * std::sin(2.0 * M_PI * 1.3 * t);
        phase += 2.0 * M_PI * pitch / 16000.0;
        double v = 0.0;
        if (part == 1) v = 0.4 * std::sin(phase) + 0.2 * std::sin(3.0 * phase) + 0.1 * std::sin(7.0 * phase);
        if (part == 2) v = 0.05 * noise[i];
        if (part == 3) v = 0.3 * std::sin(phase) * std::sin(2.0 * M_PI * 4.0 * t) + 0.02 * noise[i];
        out[i] = float(v);
    }
    return out;
}

// Piece sizes are used in turn and repeat, the last piece cut to what remains. After each feed the
// probabilities the result reports are appended. A failed feed ends the loop and returns what was
// gathered; a failed session init returns an empty vector.
std::vector<float> score(transcribe_model* model, const std::vector<float>& audio, const std::vector<int>& piece_sizes,
                         int n_threads) {
    transcribe_vad_session_params sp;
    transcribe_vad_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_vad_session* s = nullptr;
    std::vector<float> probs;
    if (transcribe_vad_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) return probs;
    size_t pos = 0, k = 0;
    while (pos < audio.size()) {
        const size_t want = size_t(piece_sizes[k++ % piece_sizes.size()]);
        const size_t n = std::min(want, audio.size() - pos);
        if (transcribe_vad_stream_feed(s, audio.data() + pos, int(n)) != TRANSCRIBE_STATUS_OK) break;
        transcribe_vad_result r;
        transcribe_vad_result_init(&r);
        transcribe_vad_get_result(s, &r);
        const float* p = transcribe_vad_probs(s);
        if (p) probs.insert(probs.end(), p, p + r.n_probs);
        pos += n;
    }
    transcribe_vad_session_free(s);
    return probs;
}

} // namespace silero_test
