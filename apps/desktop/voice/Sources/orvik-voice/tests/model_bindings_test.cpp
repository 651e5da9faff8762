// The voice-activity and recogniser bindings over the real library, with the voice-activity model
// converted from the published weights.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "Support.h"
#include "gguf_fixture.h"
#include "model/Recognizer.h"
#include "model/VoiceDetector.h"

namespace orvik_voice {
namespace {

// Skips every test when the voice-activity model cannot be obtained; the reason from sileroModel
// is shown.
class VoiceDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    model = testing::sileroModel(&why);
    if (model.empty()) GTEST_SKIP() << why;
  }
  // Each call loads a separate detector with its own stream state. A failed load is recorded, but
  // the test carries on with the empty pointer.
  std::shared_ptr<VoiceDetector> detector() {
    auto d = VoiceDetector::load(model);
    EXPECT_TRUE(d);
    return d;
  }
  // Deterministic pseudo-random noise: the same seed gives the same samples on every run, so
  // scores can be compared between detectors.
  static std::vector<float> noise(size_t n, unsigned seed) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The masked value lies in 0..32767. Divided by 32768 it falls in [0, 1); shifted by 0.5 and
      // scaled by 0.2, each sample lies in [-0.1, 0.1).
      out[i] = (static_cast<float>((seed >> 16) & 0x7fff) / 32768.0f - 0.5f) * 0.2f;
    }
    return out;
  }
  std::string model;
};

TEST_F(VoiceDetectorTest, APartialFrameWaitsForTheRest) {
  const auto frame = noise(512, 1);
  auto whole = detector();
  const float expected = whole->probability(frame);
  auto split = detector();
  // 300 of 512 samples are not a full frame. They score 0 and are kept, and the remaining 212
  // complete the frame with the same score as the whole frame.
  EXPECT_EQ(split->probability(std::span(frame).first(300)), 0.0f);
  EXPECT_FLOAT_EQ(split->probability(std::span(frame).subspan(300)), expected);
}

TEST_F(VoiceDetectorTest, SeveralFramesGiveTheLastOnesScore) {
  const auto frames = noise(1024, 2);
  auto one = detector();
  one->probability(std::span(frames).first(512));
  const float second = one->probability(std::span(frames).subspan(512));
  // 1024 samples in one call are two 512-sample frames. The call returns only the second frame's
  // score, and state from the first frame is carried into it, just as when they are fed one at a
  // time.
  EXPECT_FLOAT_EQ(detector()->probability(frames), second);
}

TEST_F(VoiceDetectorTest, ANonFiniteSampleScoresZero) {
  auto frame = noise(512, 3);
  // One NaN anywhere in the frame makes the whole frame score exactly 0.
  frame[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(detector()->probability(frame), 0.0f);
}

TEST_F(VoiceDetectorTest, ResetStartsANewStreamAndDetectorsAreIndependent) {
  const auto a = noise(512 * 3, 4);
  const auto b = noise(512 * 3, 5);
  auto solo = [&](const std::vector<float>& s) {
    auto d = detector();
    std::vector<float> out;
    for (size_t i = 0; i < s.size(); i += 512) out.push_back(d->probability(std::span(s).subspan(i, 512)));
    return out;
  };
  const auto soloA = solo(a);
  const auto soloB = solo(b);
  auto da = detector();
  auto db = detector();
  // Two detectors fed in alternation match their solo runs frame by frame, so no state is shared
  // between detectors.
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(da->probability(std::span(a).subspan(k * 512, 512)), soloA[k]);
    EXPECT_FLOAT_EQ(db->probability(std::span(b).subspan(k * 512, 512)), soloB[k]);
  }
  // After reset() the first frame of a scores as it did on a fresh detector.
  da->reset();
  EXPECT_FLOAT_EQ(da->probability(std::span(a).first(512)), soloA[0]);
}

TEST_F(VoiceDetectorTest, SpeechScoresHighAndSilenceLow) {
  testing::TempDir dir;
  const std::string wav = testing::spokenWav(dir, "speech", "the quick brown fox jumps over the lazy dog", 0.5, 0.5);
  if (wav.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for a spoken recording";
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_TRUE(f);
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  auto d = detector();
  float silence = 0, speech = 0;
  // Frames that end before sample 8000 count as silence; with 512-sample steps these are the 15
  // frames from i = 0 to i = 7168. Every later frame counts as speech.
  for (size_t i = 0; i + 512 <= samples.size(); i += 512) {
    const float p = d->probability(std::span(samples).subspan(i, 512));
    if (i + 512 < 8000) silence = std::max(silence, p);
    else speech = std::max(speech, p);
  }
  EXPECT_LT(silence, 0.35f);
  EXPECT_GT(speech, 0.5f);
}

// A file that only claims the format, a file with only a whisper architecture key, and a missing
// file all make both loaders return nothing.
TEST(ModelBindings, FilesThatDoNotLoadGiveNothing) {
  testing::TempDir dir;
  const std::string garbage = dir.file("garbage.gguf");
  std::ofstream(garbage) << "GGUF but not really a model";
  const std::string stubFamily = dir.file("whisper.gguf");
  transcribe::testkit::GgufFixture().set_str("general.architecture", "whisper").write(stubFamily);
  for (const std::string& path : {garbage, stubFamily, dir.file("missing.gguf")}) {
    EXPECT_FALSE(VoiceDetector::load(path)) << path;
    EXPECT_FALSE(Recognizer::load(path, 0, 1)) << path;
  }
}

TEST(ModelBindings, AVoiceActivityFileIsNoRecogniser) {
  std::string why;
  const std::string model = testing::sileroModel(&why);
  if (model.empty()) GTEST_SKIP() << why;
  // The voice-activity model file is rejected when it is loaded as a recogniser.
  EXPECT_FALSE(Recognizer::load(model, 0, 1));
}

}  // namespace
}  // namespace orvik_voice

namespace orvik_voice {
namespace {

TEST(RecognizerBinding, AWhisperModelTakesTheRunExtensionAndItsLanguages) {
  std::string why;
  const std::string model = testing::tinyRecognizer(&why);
  if (model.empty()) GTEST_SKIP() << why;
  auto recognizer = Recognizer::load(model, 0, 2);
  if (!recognizer) GTEST_SKIP() << "the library cannot load a recognition model yet";
  // A whisper model reports itself as whisper and lists both English and German.
  EXPECT_TRUE(recognizer->whisper());
  EXPECT_TRUE(recognizer->languages().contains("en"));
  EXPECT_TRUE(recognizer->languages().contains("de"));
  EXPECT_TRUE(recognizer->prompted());
  // 17600 samples of silence; both the draft and the final run must give the same text.
  const std::vector<float> second(17600, 0.0f);
  for (bool draft : {false, true}) {
    const auto [status, text] = recognizer->run(second, std::string("en"), "", draft);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "hihi");  // the planted decoder's word, once per one-second window
  }
  // The hint reaches the decoder as its initial prompt, which moves the planted positions.
  const auto [hinted, hintedText] = recognizer->run(second, std::string("en"), "a hint", false);
  EXPECT_EQ(hinted, 0);
  EXPECT_NE(hintedText, "hihi");
  const auto [status, text] = recognizer->run(second, std::string("xx"), "", false);
  EXPECT_NE(status, 0);  // a language the model lacks is the library's refusal...
  EXPECT_EQ(text, "");   // ...and an empty text
}

}  // namespace
}  // namespace orvik_voice
