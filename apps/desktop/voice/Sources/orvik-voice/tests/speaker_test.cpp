// Speech completions: exactly one report per utterance, keyed to that utterance.
#include <gtest/gtest.h>

#include "Support.h"
#include "speech/Speaker.h"

namespace orvik_voice {
namespace {

// Remembers what it was asked to speak; the test decides when each utterance ends.
class ScriptedSynthesizer : public Synthesizer {
 public:
  // One record per speak call: the utterance id the speaker gave, its text, and the completion
  // that the test fires by hand later.
  struct Spoken {
    std::uint64_t utterance;
    std::string text;
    Finished finished;
  };
  void speak(std::uint64_t utterance, const std::string& text, const std::optional<std::string>&,
             Finished finished) override {
    spoken->push_back({utterance, text, std::move(finished)});
  }
  void stopSpeaking() override { ++*stops; }

  // These are shared pointers so that the fixture can still read them after the synthesizer has
  // been moved into the Speaker, which then owns it.
  std::shared_ptr<std::vector<Spoken>> spoken = std::make_shared<std::vector<Spoken>>();
  std::shared_ptr<int> stops = std::make_shared<int>(0);
};

class SpeakerTest : public ::testing::Test {
 protected:
  SpeakerTest() {
    auto synth = std::make_unique<ScriptedSynthesizer>();
    // Both pointers are copied before the move below, because `synth` is empty after it.
    spoken = synth->spoken;
    stops = synth->stops;
    speaker = std::make_unique<Speaker>(std::move(synth), home);
  }
  ~SpeakerTest() override { settle(); }
  // Runs on the speaker's queue, as the platform does.
  void onHome(const std::function<void()>& fn) { home.sync(fn); }
  // An empty block on `home` that the tests wait for, so that completions posted there earlier
  // have run before `reports` is read.
  void settle() { home.sync([] {}); }
  // For example, record("a") called with true appends "a:interrupted", and called with false
  // appends "a:spoken".
  Speaker::Done record(const std::string& name) {
    return [this, name](bool interrupted) { reports.push_back(name + (interrupted ? ":interrupted" : ":spoken")); };
  }

  orvik::DispatchQueue home{"test.main"};
  std::shared_ptr<std::vector<ScriptedSynthesizer::Spoken>> spoken;
  std::shared_ptr<int> stops;
  std::unique_ptr<Speaker> speaker;
  std::vector<std::string> reports;  // touched only on `home`
};

// The same finish notice is fired twice for one utterance, and exactly one "a:spoken" must come of
// it.
TEST_F(SpeakerTest, NormalEndReportsSpokenOnce) {
  onHome([&] { speaker->speak("hello", std::nullopt, record("a")); });
  (*spoken)[0].finished((*spoken)[0].utterance, false);
  (*spoken)[0].finished((*spoken)[0].utterance, false);
  settle();
  EXPECT_EQ(reports, std::vector<std::string>{"a:spoken"});
}

// hush reports inside the same block, before the synthesizer's own cancel notice has arrived.
TEST_F(SpeakerTest, HushReportsInterruptedAtOnceAndTheLaterCancelNoticeNothing) {
  onHome([&] {
    speaker->speak("hello", std::nullopt, record("a"));
    speaker->hush();
    EXPECT_EQ(reports, std::vector<std::string>{"a:interrupted"});
  });
  // hush also asks the synthesizer to stop, exactly once.
  EXPECT_EQ(*stops, 1);
  (*spoken)[0].finished((*spoken)[0].utterance, true);
  settle();
  EXPECT_EQ(reports, std::vector<std::string>{"a:interrupted"});
}

TEST_F(SpeakerTest, HushWithNothingSpokenReportsNothing) {
  onHome([&] { speaker->hush(); });
  EXPECT_TRUE(reports.empty());
}

// The second speak reports the first utterance as interrupted before it returns, and spoken[1] is
// the second utterance.
TEST_F(SpeakerTest, SpeakingAgainReportsThePendingOneInterruptedFirst) {
  onHome([&] {
    speaker->speak("one", std::nullopt, record("a"));
    speaker->speak("two", std::nullopt, record("b"));
    EXPECT_EQ(reports, std::vector<std::string>{"a:interrupted"});
  });
  (*spoken)[1].finished((*spoken)[1].utterance, false);
  settle();
  EXPECT_EQ(reports, (std::vector<std::string>{"a:interrupted", "b:spoken"}));
}

TEST_F(SpeakerTest, LateNoticeOfAnInterruptedUtteranceDoesNotEndTheNextOne) {
  onHome([&] {
    speaker->speak("one", std::nullopt, record("a"));
    speaker->hush();
    speaker->speak("two", std::nullopt, record("b"));
  });
  (*spoken)[0].finished((*spoken)[0].utterance, true);   // the first one's cancel notice, late
  (*spoken)[0].finished((*spoken)[0].utterance, false);  // or a finish notice, just as late
  // Both late notices carry utterance 0's id, so the speaker must match them by id and leave "b"
  // pending until spoken[1] finishes.
  settle();
  EXPECT_EQ(reports, std::vector<std::string>{"a:interrupted"});
  (*spoken)[1].finished((*spoken)[1].utterance, false);
  settle();
  EXPECT_EQ(reports, (std::vector<std::string>{"a:interrupted", "b:spoken"}));
}

}  // namespace
}  // namespace orvik_voice
