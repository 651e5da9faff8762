/*
 * Exercises ListenSession directly by feeding frames of ListenRules::frameSamples samples with a
 * speech probability. Each call returns the actions it produced, reduced here to a letter string.
 * Tests count frames to pin the rules: speech begins at probability 0.5, earlier audio leads each
 * segment as pre-roll, and pauses close segments after a set number of quiet frames. No-speech
 * limits end the session, and interims follow length and spacing rules. stop and cancel end the
 * session, after which it produces nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "VoiceCore/listen/ListenSession.h"

namespace voicecore {
namespace {

using Samples = std::vector<float>;

Samples frame(float value = 0.1f) { return Samples(ListenRules::frameSamples, value); }

// Kinds of the actions, for compact expectations: L level, S speech, G segment, I interim, E end.
std::string kinds(const SessionActions& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (std::holds_alternative<action::Level>(a)) out += 'L';
    if (std::holds_alternative<action::Speech>(a)) out += 'S';
    if (std::holds_alternative<action::Segment>(a)) out += 'G';
    if (std::holds_alternative<action::Interim>(a)) out += 'I';
    if (std::holds_alternative<action::End>(a)) out += 'E';
  }
  return out;
}

template <class A>
const A& find(const SessionActions& actions) {
  for (const auto& a : actions)
    if (auto* found = std::get_if<A>(&a)) return *found;
  ADD_FAILURE() << "action missing";
  static const A none{};
  return none;
}

// Feeds `count` frames at `probability`; returns the actions of the last one and counts which frame
// first produced an action other than level (1-based, 0 for none).
struct Run {
  SessionActions last;
  int firstNonLevel = 0;
  int firstClose = 0;  // first frame with a segment or an end
};
Run feed(ListenSession& session, int count, float probability, float value = 0.1f) {
  Run run;
  for (int i = 1; i <= count; ++i) {
    run.last = session.feed(frame(value), probability);
    const auto k = kinds(run.last);
    if (run.firstNonLevel == 0 && k != "L") run.firstNonLevel = i;
    if (run.firstClose == 0 && k.find_first_of("GE") != std::string::npos) run.firstClose = i;
  }
  return run;
}

TEST(FrameLevel, IsEightTimesRmsCapped) {
  // An RMS of 0.0625 times eight is 0.5; 0.5 would give 4, capped to 1; an empty frame gives 0 and
  // a NaN frame 1.
  EXPECT_EQ(frameLevel(Samples(512, 0.0625f)), 0.5f);
  EXPECT_FLOAT_EQ(frameLevel(Samples(512, 0.5f)), 1.0f);
  EXPECT_EQ(frameLevel({}), 0.0f);
  EXPECT_EQ(frameLevel(Samples(512, std::numeric_limits<float>::quiet_NaN())), 1.0f);
}

TEST(ListenSession, SpeechStartsAtTheThreshold) {
  ListenSession at(Purpose::command, {});
  // The threshold is inclusive: 0.5 starts speech and 0.4999 does not.
  EXPECT_EQ(kinds(at.feed(frame(), 0.5f)), "LS");
  ListenSession below(Purpose::command, {});
  EXPECT_EQ(kinds(below.feed(frame(), 0.4999f)), "L");
}

TEST(ListenSession, SegmentStartsWithThePreRoll) {
  ListenSession session(Purpose::command, {});
  feed(session, 20, 0.0f, 0.01f);
  session.feed(frame(0.2f), 0.9f);
  const auto actions = session.stop();
  ASSERT_EQ(kinds(actions), "GE");
  const auto& samples = find<action::Segment>(actions).samples;
  // Twenty quiet frames (10240 samples) came first, but only their last 4800 samples are kept as
  // pre-roll ahead of the 512-sample speech frame.
  ASSERT_EQ(samples.size(), 4800u + 512u);
  EXPECT_EQ(samples.front(), 0.01f);
  EXPECT_EQ(samples.back(), 0.2f);
  EXPECT_EQ(find<action::End>(actions).reason, EndReason::stopped);
}

TEST(ListenSession, PausesCloseOnTheExpectedFrame) {
  struct Case {
    Purpose purpose;
    float quiet;
    int frame;
    const char* kinds;
  };
  // 0.3 counts as quiet, while 0.4 is below the speech threshold yet not quiet, so it never closes
  // a pause in 40 frames. Command and confirm close and end on the 29th quiet frame, and dictation
  // closes a segment on the 25th and keeps going.
  for (const Case& c : {Case{Purpose::command, 0.3f, 29, "LGE"}, Case{Purpose::confirm, 0.3f, 29, "LGE"},
                        Case{Purpose::dictation, 0.3f, 25, "LG"}, Case{Purpose::command, 0.4f, 0, ""}}) {
    ListenSession session(c.purpose, {});
    session.feed(frame(), 0.9f);
    const auto run = feed(session, 40, c.quiet);
    EXPECT_EQ(run.firstClose, c.frame) << static_cast<int>(c.purpose) << " at " << c.quiet;
    if (c.frame == 0) continue;
    ListenSession again(c.purpose, {});
    again.feed(frame(), 0.9f);
    EXPECT_EQ(kinds(feed(again, c.frame, c.quiet).last), c.kinds);
    EXPECT_EQ(again.ended(), c.purpose != Purpose::dictation);
  }
}

TEST(ListenSession, CommandPauseEndsPaused) {
  ListenSession session(Purpose::command, {});
  session.feed(frame(), 0.9f);
  const auto last = feed(session, 29, 0.0f).last;
  EXPECT_EQ(find<action::End>(last).reason, EndReason::paused);
  // 30 frames: the speech frame plus 29 quiet ones, with no pre-roll before it.
  EXPECT_EQ(find<action::Segment>(last).samples.size(), 30u * 512u);
}

TEST(ListenSession, DictationResumesWithoutRepeatingSpeech) {
  ListenSession session(Purpose::dictation, {});
  session.feed(frame(), 0.9f);
  feed(session, 25, 0.0f);
  EXPECT_FALSE(session.ended());
  // A second stretch of speech in the same dictation sends no new speech action.
  EXPECT_EQ(kinds(session.feed(frame(), 0.9f)), "L");
}

TEST(ListenSession, NoSpeechLimits) {
  ListenSession command(Purpose::command, {});
  const auto commandRun = feed(command, 100, 0.0f);
  // Without speech, command ends on the 94th quiet frame and dictation on the 938th (480256
  // samples).
  EXPECT_EQ(commandRun.firstNonLevel, 94);
  ListenSession dictation(Purpose::dictation, {});
  const auto dictationRun = feed(dictation, 940, 0.0f);
  EXPECT_EQ(dictationRun.firstNonLevel, 938);
  EXPECT_TRUE(dictation.ended());
}

TEST(ListenSession, PauseQuietCountsTowardsTheNoSpeechLimit) {
  // The 25 quiet frames that close a dictation segment already count, so 913 more reach the 30 s limit.
  ListenSession session(Purpose::dictation, {});
  session.feed(frame(), 0.9f);
  feed(session, 25, 0.0f);
  EXPECT_EQ(feed(session, 1000, 0.0f).firstNonLevel, 913);
}

TEST(ListenSession, LongDictationIsCutAndInterimsRestart) {
  ListenSession session(Purpose::dictation, {});
  int cutAt = 0;
  int interims = 0;
  for (int i = 1; i <= 960 && cutAt == 0; ++i) {
    const auto actions = session.feed(frame(), 0.9f);
    if (kinds(actions).find('I') != std::string::npos) ++interims;
    if (kinds(actions).find('G') != std::string::npos) {
      cutAt = i;
      // Continuous dictation is cut into a segment at 938 frames even without a pause.
      EXPECT_EQ(find<action::Segment>(actions).samples.size(), 938u * 512u);
    }
  }
  EXPECT_EQ(cutAt, 938);
  EXPECT_GT(interims, 50);
  // After the cut the first interim again needs 9600 samples: the 19th frame.
  EXPECT_EQ(feed(session, 19, 0.9f).firstNonLevel, 19);
}

TEST(ListenSession, InterimsNeedLengthSpacingAndALoudFrame) {
  // 19 frames = 9728 samples: the first interim.
  ListenSession fresh(Purpose::command, {});
  fresh.feed(frame(), 0.9f);
  const auto first = feed(fresh, 18, 0.9f);
  EXPECT_EQ(kinds(first.last), "LI");
  EXPECT_EQ(find<action::Interim>(first.last).samples.size(), 19u * 512u);
  // 8000 more samples: 16 frames (8192).
  EXPECT_EQ(feed(fresh, 16, 0.9f).firstNonLevel, 16);
  // A quiet frame never brings an interim, even when one is due.
  feed(fresh, 15, 0.9f);
  EXPECT_EQ(kinds(fresh.feed(frame(), 0.1f)), "L");
  // The next loud frame brings the interim that was due.
  EXPECT_EQ(kinds(fresh.feed(frame(), 0.9f)), "LI");
}

TEST(ListenSession, StopAndCancel) {
  ListenSession waiting(Purpose::command, {});
  waiting.feed(frame(), 0.0f);
  const auto stopped = waiting.stop();
  // Stopping with no speech gives only an end, no segment; afterwards stop and feed return
  // nothing.
  ASSERT_EQ(kinds(stopped), "E");
  EXPECT_TRUE(waiting.stop().empty());
  EXPECT_TRUE(waiting.feed(frame(), 0.9f).empty());

  ListenSession cancelled(Purpose::dictation, {});
  cancelled.feed(frame(), 0.9f);
  // Cancel ends the session with speech open, and a later stop returns nothing, so the open speech
  // never becomes a segment.
  cancelled.cancel();
  EXPECT_TRUE(cancelled.ended());
  EXPECT_TRUE(cancelled.stop().empty());
}

TEST(ListenSession, NotANumberProbability) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ListenSession session(Purpose::command, {});
  EXPECT_EQ(kinds(session.feed(frame(), nan)), "L");  // kept as pre-roll
  session.feed(frame(), 0.9f);
  // Inside speech it is not quiet, so it never closes the segment.
  const auto run = feed(session, 40, nan);
  EXPECT_EQ(run.firstClose, 0);
  EXPECT_EQ(run.firstNonLevel, 17);  // an interim: 1024 + 17 * 512 samples
  EXPECT_FALSE(session.ended());
}

}  // namespace
}  // namespace voicecore
