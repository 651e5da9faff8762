// espeak-ng synthesis with no sound device: the utterance lasts as long as its samples would play.
#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Support.h"
#include "speech/EspeakSynthesizer.h"

namespace orvik_voice {
namespace {

using Clock = std::chrono::steady_clock;

class EspeakTest : public ::testing::Test {
 protected:
  // ALSA reads its configuration once per process; nothing before these tests touches ALSA.
  static void SetUpTestSuite() { setenv("ALSA_CONFIG_PATH", testing::noSoundDevicesConfig().c_str(), 1); }

  struct Ended {
    std::uint64_t utterance;
    bool cancelled;
    double seconds;
  };
  Synthesizer::Finished record(Clock::time_point start) {
    return [this, start](std::uint64_t u, bool cancelled) {
      ended.put({u, cancelled, std::chrono::duration<double>(Clock::now() - start).count()});
    };
  }
  testing::Inbox<Ended> ended;
};

TEST_F(EspeakTest, AnUtteranceEndsOnceAfterItsDuration) {
  EspeakSynthesizer synth;
  synth.speak(1, "one two three four", std::nullopt, record(Clock::now()));
  ASSERT_TRUE(ended.waitFor(1, std::chrono::seconds(20)));
  const auto e = ended.items()[0];
  EXPECT_EQ(e.utterance, 1u);
  EXPECT_FALSE(e.cancelled);
  EXPECT_GT(e.seconds, 0.5);  // four words take more than half a second to say
}

TEST_F(EspeakTest, StoppingEndsEverythingHandedOverAsCancelledButNotWhatFollows) {
  EspeakSynthesizer synth;
  const auto start = Clock::now();
  synth.speak(1, "this is a rather long sentence that would take several seconds to say", std::nullopt,
              record(start));
  synth.speak(2, "and so is this one, which is queued behind it", std::nullopt, record(start));
  synth.stopSpeaking();
  synth.speak(3, "ok", std::nullopt, record(start));
  ASSERT_TRUE(ended.waitFor(3, std::chrono::seconds(20)));
  const auto e = ended.items();
  EXPECT_TRUE(e[0].cancelled);
  EXPECT_TRUE(e[1].cancelled);
  EXPECT_EQ(e[2].utterance, 3u);
  EXPECT_FALSE(e[2].cancelled);
  EXPECT_LT(e[1].seconds, 1.0);  // the stopped ones did not play out
}

TEST_F(EspeakTest, OnlyInstalledVoicesAreAccepted) {
  orvik::DispatchQueue queue("test.speech");
  queue.sync([] {
    EXPECT_FALSE(espeakHasVoice(""));
    EXPECT_FALSE(espeakHasVoice("no such voice"));
    EXPECT_FALSE(espeakHasVoice("../../../../etc/passwd"));
    const espeak_VOICE** voices = espeak_ListVoices(nullptr);
    ASSERT_TRUE(voices && voices[0]);
    EXPECT_TRUE(espeakHasVoice(voices[0]->name));
    EXPECT_TRUE(espeakHasVoice(voices[0]->identifier));
  });
}

}  // namespace
}  // namespace orvik_voice
