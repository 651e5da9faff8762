// The platform's own wiring: which part serves a call, and where callbacks land.
#include <gtest/gtest.h>

#include "Support.h"
#include "platform/RealPlatform.h"

namespace orvik_voice {
namespace {

using testing::Inbox;

// Ends each utterance at once, inside speak(), as not interrupted.
class CountingSynthesizer : public Synthesizer {
 public:
  void speak(std::uint64_t u, const std::string&, const std::optional<std::string>&, Finished f) override { f(u, false); }
  void stopSpeaking() override {}
};

class RealPlatformTest : public ::testing::Test {
 protected:
  RealPlatformTest() {
    RealPlatform::Parts parts;
    // Returns no model for any path, so these tests never load one.
    parts.loadModel = [](const std::string&, const std::string&, orvik::DispatchQueue&) { return nullptr; };
    parts.makeSynthesizer = [] { return std::make_unique<CountingSynthesizer>(); };
    parts.keyTap = std::make_unique<UnavailableKeyTap>();
    parts.systemTaps = std::make_unique<NoSystemAudioTaps>();
    platform = std::make_unique<RealPlatform>(engine, main, true, std::move(parts));
  }
  // Stops both inputs on the engine queue, then drains main and engine. The destructor body runs
  // before the members are destroyed, so no late callback can reach a destroyed member.
  ~RealPlatformTest() override {
    engine.sync([&] {
      platform->stopInput();
      platform->stopSystemAudio();
    });
    main.sync([] {});
    engine.sync([] {});
  }

  testing::TempDir dir;
  orvik::DispatchQueue engine{"test.engine"};
  orvik::DispatchQueue main{"test.main"};
  std::unique_ptr<RealPlatform> platform;
};

TEST_F(RealPlatformTest, ASystemFileReportsItsStateWithinTheCall) {
  const std::string good = dir.file("system.wav");
  testing::writeWav(good, testing::sine(0.3, 16000, 1), 16000, 1);
  std::vector<bool> states;
  Inbox<size_t> frames;
  // Both state reports arrive before startSystemAudio returns: false for the missing file, then
  // true for the playable one.
  engine.sync([&] {
    platform->startSystemAudio(dir.file("missing.wav"), [](std::span<const float>) {},
                               [&](bool on) { states.push_back(on); });
    platform->startSystemAudio(good, [&](std::span<const float> s) { frames.put(s.size()); },
                               [&](bool on) { states.push_back(on); });
    EXPECT_EQ(states, (std::vector<bool>{false, true}));
  });
  ASSERT_TRUE(frames.waitFor(1));
  engine.sync([&] { platform->stopSystemAudio(); });
  const size_t atStop = frames.items().size();
  // Waits 250 ms, then drains the engine queue so any frame already queued is delivered. The count
  // must not have grown since stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  engine.sync([] {});
  EXPECT_EQ(frames.items().size(), atStop);
  EXPECT_EQ(states.size(), 2u);  // the end of the file reports nothing
}

TEST_F(RealPlatformTest, LiveSystemAudioIsOffHereAndSaysSoOnTheEngineQueue) {
  Inbox<bool> states;
  engine.sync([&] {
    EXPECT_FALSE(platform->status().systemAudio);
    // With no file, live system audio is used; it is off here, and its state arrives later through
    // the callback, on the engine queue.
    platform->startSystemAudio(std::nullopt, [](std::span<const float>) {}, [&](bool on) {
      EXPECT_TRUE(engine.isCurrent());
      states.put(on);
    });
  });
  ASSERT_TRUE(states.waitFor(1));
  EXPECT_EQ(states.items(), std::vector<bool>{false});
}

TEST_F(RealPlatformTest, StopInputEndsAFilePlaybackSilently) {
  const std::string file = dir.file("input.wav");
  testing::writeWav(file, testing::sine(1.0, 16000, 1), 16000, 1);
  Inbox<size_t> frames;
  bool ended = false;
  engine.sync([&] {
    // One second of sine; std::nullopt from startInput means playback began without an error.
    EXPECT_EQ(platform->startInput(file, [&](std::span<const float> s) { frames.put(s.size()); },
                                   [&] { ended = true; }),
              std::nullopt);
  });
  ASSERT_TRUE(frames.waitFor(2));
  engine.sync([&] { platform->stopInput(); });
  const size_t atStop = frames.items().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  engine.sync([] {});
  EXPECT_EQ(frames.items().size(), atStop);
  // A playback stopped by stopInput never calls its end callback.
  EXPECT_FALSE(ended);
}

TEST_F(RealPlatformTest, SpeechCompletesOnTheEngineQueue) {
  Inbox<bool> done;
  engine.sync([&] {
    platform->speak("hello", std::nullopt, [&](bool interrupted) {
      EXPECT_TRUE(engine.isCurrent());
      done.put(interrupted);
    });
  });
  ASSERT_TRUE(done.waitFor(1));
  // The callback runs on the engine queue and reports false, since the synthesizer never
  // interrupts.
  EXPECT_EQ(done.items(), std::vector<bool>{false});
}

TEST_F(RealPlatformTest, KeyWatchingFailsHereButStoppingSucceeds) {
  engine.sync([&] {
    EXPECT_FALSE(platform->status().inputMonitoring);
    // Starting a key watch fails, because UnavailableKeyTap never allows listening; stopping with
    // false succeeds all the same.
    EXPECT_FALSE(platform->watchKeys(true, false, [](voicecore::KeyEvent) {}));
    EXPECT_TRUE(platform->watchKeys(false, false, [](voicecore::KeyEvent) {}));
  });
}

}  // namespace
}  // namespace orvik_voice
