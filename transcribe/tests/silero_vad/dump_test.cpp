// With TRANSCRIBE_DUMP_DIR set (by this binary, before the library first reads it), a reset
// writes the trace of the frames scored since the last one, and nothing when none were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "reference.h"
#include "silero_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs during static initialization, before the test body and so before the library first reads
// the variable; the test asserts that setenv succeeded.
const bool g_dump_dir_set = ::setenv("TRANSCRIBE_DUMP_DIR", SILERO_DUMP_DIR, 1) == 0;

// Reads the whole file; a file that cannot be opened yields an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SileroDumps, ResetWritesTheTraceOfTheScoredFrames) {
    ASSERT_TRUE(g_dump_dir_set);
    const fs::path dir(SILERO_DUMP_DIR);
    fs::remove_all(dir);
    fs::create_directories(dir);
    transcribe_model* model = silero_test::load(
        silero_test::write_gguf("dump", silero_test::Geometry{}, silero_test::random_weights(silero_test::Geometry{}, 2)));
    ASSERT_NE(model, nullptr);
    transcribe_vad_session* s = nullptr;
    ASSERT_EQ(transcribe_vad_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    // A reset before any frame is scored writes no trace.
    transcribe_vad_stream_reset(s);
    EXPECT_FALSE(fs::exists(dir / "fe.stft_mag.json")); // nothing scored yet

    const std::vector<float> audio = silero_test::test_audio(3, 8);
    // Feeding 512 samples scores one frame and 1024 more score two, giving three frames. Their
    // probabilities are kept in feed order to compare with the dumped vad.probs.
    ASSERT_EQ(transcribe_vad_stream_feed(s, audio.data(), 512), TRANSCRIBE_STATUS_OK);
    std::vector<float> probs(transcribe_vad_probs(s), transcribe_vad_probs(s) + 1);
    ASSERT_EQ(transcribe_vad_stream_feed(s, audio.data() + 512, 1024), TRANSCRIBE_STATUS_OK);
    probs.insert(probs.end(), transcribe_vad_probs(s), transcribe_vad_probs(s) + 2);
    transcribe_vad_stream_reset(s);

    struct Want {
        const char* name;
        const char* shape;
        size_t values;
    };
    // Every trace leads with the 3 scored frames. For example, the STFT magnitudes hold 3 × 4 ×
    // 129 = 1548 values: 4 STFT frames of 129 bins each.
    const Want wants[] = {{"fe.stft_mag", "[3, 4, 129]", 3 * 4 * 129}, {"enc.0.out", "[3, 4, 128]", 3 * 4 * 128},
                          {"enc.1.out", "[3, 2, 64]", 3 * 2 * 64},     {"enc.3.out", "[3, 1, 128]", 3 * 128},
                          {"dec.lstm_h", "[3, 128]", 3 * 128},         {"dec.lstm_c", "[3, 128]", 3 * 128},
                          {"vad.probs", "[3]", 3}};
    for (const Want& w : wants) {
        const std::string json = read_text(dir / (std::string(w.name) + ".json"));
        EXPECT_NE(json.find(std::string("\"shape\": ") + w.shape), std::string::npos) << w.name << ": " << json;
        EXPECT_EQ(transcribe::testkit::read_f32_file((dir / (std::string(w.name) + ".f32")).string()).size(), w.values)
            << w.name;
    }
    // The dumped probabilities must equal the ones the stream reported, value for value and in
    // order.
    EXPECT_EQ(transcribe::testkit::read_f32_file((dir / "vad.probs.f32").string()), probs);
    const std::vector<float> mag = transcribe::testkit::read_f32_file((dir / "fe.stft_mag.f32").string());
    // STFT magnitudes can never be negative.
    for (float v : mag) ASSERT_GE(v, 0.0f);

    // A second reset with nothing scored since leaves the files as they are.
    fs::remove(dir / "fe.stft_mag.json");
    // Nothing was fed since the last reset, so the removed file must not reappear.
    transcribe_vad_stream_reset(s);
    EXPECT_FALSE(fs::exists(dir / "fe.stft_mag.json"));
    transcribe_vad_session_free(s);
    transcribe_model_free(model);
}

} // namespace
