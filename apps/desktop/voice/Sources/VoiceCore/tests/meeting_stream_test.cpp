/*
 * Drives MeetingStream frame by frame with chosen speech probabilities and checks when segments
 * close, what audio and times they carry, and when drafts are offered. The numbers assume frames
 * of 512 samples at 16 kHz, so one frame is 32 ms and the 4800-sample pre-roll is 300 ms. Each
 * test builds its own stream, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VoiceCore/meeting/MeetingStream.h"

namespace voicecore {
namespace {

// Every frame carries the same sample value; whether it counts as speech is set only by the
// probability passed with it.
std::vector<float> frame(float value = 0.1f) { return std::vector<float>(ListenRules::frameSamples, value); }

// Feeds `count` frames; returns the segment that came out and on which frame (1-based), if any.
struct Fed {
  std::optional<MeetingSegment> segment;
  int at = 0;
};
// Stops at the first segment, so frames after it are never fed. A second call carries on with the
// same stream.
Fed feed(MeetingStream& stream, int count, float probability) {
  for (int i = 1; i <= count; ++i)
    if (auto segment = stream.feed(frame(), probability)) return {std::move(segment), i};
  return {};
}

TEST(MeetingStream, SegmentStartsWithItsPreRoll) {
  MeetingStream stream({});
  feed(stream, 19, 0.0f);
  EXPECT_FALSE(stream.openStartMs());
  stream.feed(frame(), 0.9f);
  EXPECT_EQ(stream.openStartMs(), 308);  // (19 * 512 - 4800) samples
  const auto segment = stream.flush();
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->startMs, 308);
  // Twenty frames end at 640 ms. The segment holds the 4800-sample pre-roll plus the one speech
  // frame.
  EXPECT_EQ(segment->endMs, 640);
  EXPECT_EQ(segment->samples.size(), 4800u + 512u);
}

TEST(MeetingStream, PauseClosesOnTheTwentyFifthQuietFrame) {
  MeetingStream stream({});
  feed(stream, 4, 0.9f);
  const auto fed = feed(stream, 30, 0.1f);
  // Four speech frames plus 25 quiet ones make 29 frames, or 928 ms. There was nothing before the
  // speech, so there is no pre-roll, and the turn count goes up by one for the closed segment.
  EXPECT_EQ(fed.at, 25);
  ASSERT_TRUE(fed.segment);
  EXPECT_EQ(fed.segment->samples.size(), 29u * 512u);
  EXPECT_EQ(fed.segment->endMs, 29 * 512 * 1000 / 16000);
  EXPECT_FALSE(stream.openStartMs());
  EXPECT_EQ(stream.turn(), 1);
}

TEST(MeetingStream, ContinuousSpeechIsCutAtTheHardLimit) {
  MeetingStream withPreRoll({});
  feed(withPreRoll, 10, 0.0f);
  const auto first = feed(withPreRoll, 500, 0.9f);
  // 4800 + 460 × 512 = 240320 samples, and 469 × 512 = 240128. Both cuts land just past 15 s of
  // audio. While speech goes on, the next segment starts where the last one ended.
  EXPECT_EQ(first.at, 460);
  ASSERT_TRUE(first.segment);
  EXPECT_EQ(first.segment->samples.size(), 4800u + 460u * 512u);

  MeetingStream plain({});
  const auto a = feed(plain, 500, 0.9f);
  EXPECT_EQ(a.at, 469);
  const auto b = feed(plain, 500, 0.9f);
  EXPECT_EQ(b.at, 469);
  ASSERT_TRUE(a.segment && b.segment);
  EXPECT_EQ(a.segment->samples.size(), 240128u);
  EXPECT_EQ(b.segment->startMs, a.segment->endMs);
  EXPECT_TRUE(plain.openStartMs());
}

TEST(MeetingStream, SoftLimitCutsOnAQuietFrame) {
  MeetingStream stream({});
  EXPECT_FALSE(feed(stream, 375, 0.9f).segment);  // 12 s
  const auto cut = feed(stream, 1, 0.1f);
  ASSERT_TRUE(cut.segment);
  // 375 speech frames are 192000 samples, exactly 12 s. The quiet frame that follows is kept in
  // the segment that it cuts.
  EXPECT_EQ(cut.segment->samples.size(), 376u * 512u);
  EXPECT_EQ(stream.openStartMs(), cut.segment->endMs);  // still in speech, new segment from here
}

TEST(MeetingStream, DraftsNeedALoudFrameAndSpacing) {
  MeetingStream stream({});
  feed(stream, 18, 0.9f);
  EXPECT_FALSE(stream.draft());  // 9216 samples
  feed(stream, 1, 0.9f);
  const auto first = stream.draft();
  ASSERT_TRUE(first);
  // The first draft is all audio since the segment opened, 19 frames. Another draft needs 16 more
  // frames (8192 samples) and a loud last frame.
  EXPECT_EQ(first->size(), 19u * 512u);
  EXPECT_FALSE(stream.draft());
  feed(stream, 15, 0.9f);
  EXPECT_FALSE(stream.draft());  // 7680 more
  feed(stream, 1, 0.1f);
  EXPECT_FALSE(stream.draft());  // due, but the last frame was quiet
  feed(stream, 1, 0.9f);
  EXPECT_TRUE(stream.draft());
}

TEST(MeetingStream, FlushOnlyCountsOpenSegments) {
  MeetingStream stream({});
  EXPECT_FALSE(stream.flush());
  EXPECT_EQ(stream.turn(), 0);
  feed(stream, 2, 0.9f);
  EXPECT_TRUE(stream.flush());
  EXPECT_EQ(stream.turn(), 1);
  EXPECT_FALSE(stream.openStartMs());
}

}  // namespace
}  // namespace voicecore
