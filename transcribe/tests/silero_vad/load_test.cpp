// Loading both file forms through the C interface: what a loaded model declares, that the
// two forms of the same weights score alike, and every refusal of a damaged file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "api/model.h"
#include "log_capture.h"
#include "silero_fixture.h"

namespace {

using silero_test::Geometry;
using silero_test::Weights;

// Frees whatever model it holds when it leaves scope, so a model is released even when an ASSERT
// returns from the test early.
struct ModelPtr {
    transcribe_model* m = nullptr;
    ~ModelPtr() { transcribe_model_free(m); }
};

// Builds the weights (seed 7) and 24 frames of audio (seed 3) once for the whole suite; tests only
// read them or take copies, so each test starts from the same values.
class SileroLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        weights_ = new Weights(silero_test::random_weights(Geometry{}, 7));
        audio_ = new std::vector<float>(silero_test::test_audio(24, 3));
    }
    static void TearDownTestSuite() {
        delete weights_;
        delete audio_;
    }
    static Weights* weights_;
    static std::vector<float>* audio_;
};
Weights* SileroLoad::weights_ = nullptr;
std::vector<float>* SileroLoad::audio_ = nullptr;

TEST_F(SileroLoad, GgufModelServesVoiceActivityOnTheCpu) {
    ModelPtr p;
    transcribe_status st;
    // fill_gguf writes no stt.variant key, and with none in the file the loader reports
    // silero-vad-v6.2.
    p.m = silero_test::load(silero_test::write_gguf("plain", Geometry{}, *weights_), &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(p.m->roles, TRANSCRIBE_ROLE_VAD);
    EXPECT_EQ(p.m->variant, "silero-vad-v6.2");
    EXPECT_TRUE(p.m->has_feature(3));
    EXPECT_NE(p.m->backend_name.find("CPU"), std::string::npos) << p.m->backend_name;

    // Built by hand so that stt.variant can be set after fill_gguf; a variant stored in the file
    // replaces the one reported above.
    transcribe::testkit::GgufFixture f;
    silero_test::fill_gguf(f, Geometry{}, *weights_);
    f.set_str("stt.variant", "silero-vad-v5.1.2");
    const std::string path = transcribe::testkit::temp_path("variant.gguf");
    ASSERT_TRUE(f.write(path));
    ModelPtr q;
    q.m = silero_test::load(path, &st);
    ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(q.m->variant, "silero-vad-v5.1.2");
}

TEST_F(SileroLoad, CopiedWeightsScoreLikeMappedOnes) {
    const std::string path = silero_test::write_gguf("copied", Geometry{}, *weights_);
    ModelPtr mapped, copied;
    // mapped goes through load, which changes only the backend from the defaults; copied also sets
    // no_mmap, and the two must give bit-identical probabilities.
    mapped.m = silero_test::load(path);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_AUTO; // automatic means the CPU for this family
    p.no_mmap = true;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &p, &copied.m), TRANSCRIBE_STATUS_OK);
    ASSERT_NE(mapped.m, nullptr);
    EXPECT_NE(copied.m->backend_name.find("CPU"), std::string::npos) << copied.m->backend_name;
    EXPECT_EQ(silero_test::score(copied.m, *audio_), silero_test::score(mapped.m, *audio_));
}

// An explicit Metal request must fail with BACKEND_ERROR and leave the out pointer null instead of
// producing a model.
TEST_F(SileroLoad, AnExplicitBackendRequestIsHonoured) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_METAL;
    ModelPtr m;
    EXPECT_EQ(transcribe_model_load_file(silero_test::write_gguf("metal", Geometry{}, *weights_).c_str(), &p, &m.m),
              TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_EQ(m.m, nullptr);
}

// Each legacy .bin layout must give exactly the probabilities of the GGUF form of the same
// weights, plus the metadata the loader fills in for it.
TEST_F(SileroLoad, LegacyFormsScoreLikeTheGgufForm) {
    ModelPtr gguf;
    gguf.m = silero_test::load(silero_test::write_gguf("same", Geometry{}, *weights_));
    ASSERT_NE(gguf.m, nullptr);
    const std::vector<float> want = silero_test::score(gguf.m, *audio_);
    ASSERT_EQ(want.size(), 24u);

    struct Form {
        const char* what;
        silero_test::BinOptions opt;
        const char* variant;
    };
    silero_test::BinOptions reversed;
    // Record indices into the fixture's legacy table, 14 down to 0, so tensors arrive
    // last-to-first and have to be matched by name.
    for (int i = 14; i >= 0; --i) reversed.order.push_back(i);
    silero_test::BinOptions v6;
    v6.version = {6, 2, 0};
    // Default options give a file the loader names silero-vad-v5.1.2; setting the version words to
    // 6.2.0 changes the name it reports.
    const Form forms[] = {{"table order", {}, "silero-vad-v5.1.2"},
                          {"reversed records", reversed, "silero-vad-v5.1.2"},
                          {"version 6.2.0", v6, "silero-vad-v6.2.0"}};
    for (const Form& form : forms) {
        ModelPtr bin;
        transcribe_status st;
        bin.m = silero_test::load(silero_test::write_file("form.bin", silero_test::bin_bytes(*weights_, form.opt)), &st);
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << form.what;
        EXPECT_EQ(bin.m->variant, form.variant);
        EXPECT_EQ(bin.m->roles, TRANSCRIBE_ROLE_VAD);
        EXPECT_EQ(bin.m->string_kvs["general.architecture"], "silero_vad");
        EXPECT_EQ(bin.m->string_kvs["stt.variant"], form.variant);
        // general.version is the variant without its 12-character prefix silero-vad-v, e.g.
        // silero-vad-v6.2.0 gives 6.2.0.
        EXPECT_EQ(bin.m->string_kvs["general.version"], std::string(form.variant).substr(12));
        EXPECT_EQ(silero_test::score(bin.m, *audio_), want) << form.what;
    }
}

TEST_F(SileroLoad, HalfPrecisionLegacyWeightsAreWidened) {
    // The GGUF gets weights already rounded through fp16 and back, while the .bin is written from
    // the unrounded ones with half set, which rounds them as it writes; if the loader widens each
    // half value to f32, both models hold identical numbers and score exactly alike.
    Weights rounded = *weights_;
    for (auto& [name, t] : rounded)
        for (float& v : t.data) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    ModelPtr gguf, bin;
    gguf.m = silero_test::load(silero_test::write_gguf("rounded", Geometry{}, rounded));
    silero_test::BinOptions half;
    half.half = true;
    bin.m = silero_test::load(silero_test::write_file("half.bin", silero_test::bin_bytes(*weights_, half)));
    ASSERT_NE(gguf.m, nullptr);
    ASSERT_NE(bin.m, nullptr);
    EXPECT_EQ(silero_test::score(bin.m, *audio_), silero_test::score(gguf.m, *audio_));
}

// edit_weights changes the tensor set before writing, edit_file (possibly empty) then changes the
// fixture directly, and message is the text the loader must log.
struct GgufCase {
    const char* what;
    std::function<void(Weights&)> edit_weights;
    std::function<void(transcribe::testkit::GgufFixture&)> edit_file;
    const char* message;
};

TEST_F(SileroLoad, DamagedGgufFilesAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // rank too high keeps 256 values for ne {128, 1, 2}, so only the extra axis is wrong; f16
    // basis erases the f32 tensor first so the re-added f16 one is the only copy.
    const GgufCase cases[] = {
        {"missing tensor", [](Weights& w) { w.erase("head.bias"); }, {}, "silero_vad: missing tensor \"head.bias\""},
        {"wrong shape", [](Weights& w) { w["enc.1.conv.weight"].ne = {3, 64, 128}; }, {},
         "silero_vad: tensor \"enc.1.conv.weight\" shape mismatch: expected ne[1]=128, got 64"},
        {"rank too high", [](Weights& w) { w["head.weight"].ne = {128, 1, 2}; w["head.weight"].data.resize(256); }, {},
         "silero_vad: tensor \"head.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"nan weight", [nan](Weights& w) { w["lstm.weight_hh"].data[1000] = nan; }, {},
         "silero_vad: tensor \"lstm.weight_hh\" holds a non-finite value"},
        {"infinite bias", [inf](Weights& w) { w["head.bias"].data[0] = -inf; }, {},
         "silero_vad: tensor \"head.bias\" holds a non-finite value"},
        {"f16 basis", [](Weights& w) { w.erase("frontend.stft_basis"); },
         [](transcribe::testkit::GgufFixture& f) {
             // 256 by 258 is the shape random_weights gives the basis for n_fft 256 (2*129
             // columns), so only the element type is at fault.
             f.add_tensor("frontend.stft_basis", {256, 258}, std::vector<float>(256 * 258, 0.01f), GGML_TYPE_F16);
         },
         "silero_vad: tensor \"frontend.stft_basis\" type mismatch: expected one of {f32}, got f16"},
    };
    for (const GgufCase& c : cases) {
        Weights w = *weights_;
        // Every case supplies edit_weights, so it is called without a check; edit_file is
        // optional.
        c.edit_weights(w);
        transcribe::testkit::GgufFixture f;
        silero_test::fill_gguf(f, Geometry{}, w);
        if (c.edit_file) c.edit_file(f);
        const std::string path = transcribe::testkit::temp_path("bad.gguf");
        ASSERT_TRUE(f.write(path));
        transcribe::testkit::LogCapture log;
        transcribe_status st;
        ModelPtr p;
        p.m = silero_test::load(path, &st);
        EXPECT_EQ(p.m, nullptr) << c.what;
        // All GGUF refusals share this status; only the logged text tells the cases apart.
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.all();
    }
}

// edit_input alters the weights or writer options before encoding, edit_bytes patches the encoded
// file; either may be empty.
struct BinCase {
    const char* what;
    std::function<void(Weights&, silero_test::BinOptions&)> edit_input;
    std::function<void(std::vector<uint8_t>&)> edit_bytes;
};

TEST_F(SileroLoad, DamagedLegacyFilesAreRefused) {
    // Writes v over four bytes, least significant first, matching how the fixture writes header
    // and record words.
    auto set_u32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    // Offsets follow the fixture layout: magic, name length, name and version take 30 bytes, then
    // 19 fixed words end the header at 106. 30 + 4*16 is the seventeenth fixed word, written as
    // 128 and changed here to 129. The first record starts with rank, name length and type words,
    // so 106 + 12 + 4 is its second dimension and, with rank 3, 106 + 24 + 1 is the second
    // character of its name.
    const BinCase cases[] = {
        {"version 5.1.3", [](Weights&, silero_test::BinOptions& o) { o.version = {5, 1, 3}; }, {}},
        {"fixed value changed", {}, [&](std::vector<uint8_t>& b) { set_u32(b, 30 + 4 * 16, 129); }},
        {"sixteenth record repeats a name",
         [](Weights&, silero_test::BinOptions& o) { o.order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1}; }, {}},
        {"a tensor missing", [](Weights&, silero_test::BinOptions& o) { o.order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}; }, {}},
        {"one byte appended", {}, [](std::vector<uint8_t>& b) { b.push_back(0); }},
        {"truncated data", {}, [](std::vector<uint8_t>& b) { b.resize(b.size() - 3); }},
        {"header only", {}, [](std::vector<uint8_t>& b) { b.resize(106); b.push_back(1); }},
        {"wrong dimension", {}, [&](std::vector<uint8_t>& b) { set_u32(b, 106 + 12 + 4, 130); }},
        {"unknown name", {}, [](std::vector<uint8_t>& b) { b[106 + 12 + 12 + 1] = 'X'; }},
        {"rank out of range", {}, [&](std::vector<uint8_t>& b) { set_u32(b, 106, 4); }},
        {"type out of range", {}, [&](std::vector<uint8_t>& b) { set_u32(b, 106 + 8, 2); }},
        {"nan value", [](Weights& w, silero_test::BinOptions&) {
             w["enc.2.conv.bias"].data[5] = std::numeric_limits<float>::quiet_NaN(); }, {}},
        {"infinite half value", [](Weights& w, silero_test::BinOptions& o) {
             // 1e6 lies beyond the largest half value, so storing it as half yields infinity.
             o.half = true;
             w["lstm.bias_ih"].data[0] = 1e6f; }, {}},
    };
    for (const BinCase& c : cases) {
        Weights w = *weights_;
        silero_test::BinOptions opt;
        if (c.edit_input) c.edit_input(w, opt);
        std::vector<uint8_t> bytes = silero_test::bin_bytes(w, opt);
        if (c.edit_bytes) c.edit_bytes(bytes);
        transcribe::testkit::LogCapture log;
        transcribe_status st;
        ModelPtr p;
        p.m = silero_test::load(silero_test::write_file("bad.bin", bytes), &st);
        EXPECT_EQ(p.m, nullptr) << c.what;
        EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.what;
        // Every legacy refusal logs the same generic message, so the check shows only that each
        // damage is refused, not which check caught it.
        EXPECT_TRUE(log.contains("silero_vad: invalid or unsupported Silero .bin")) << c.what << "\n" << log.all();
    }
}

} // namespace
