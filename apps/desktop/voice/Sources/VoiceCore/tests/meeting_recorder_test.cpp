/*
 * Tests meeting recording, where the microphone feeds the you lane and system audio the others
 * lane. Each lane is split into segments by the detector and transcribed by the scripted model.
 * Line times are milliseconds from the meeting start, offset per lane by when that lane's first
 * audio arrived on the harness clock, at 32 ms per 512-sample frame. A finished you line is held
 * while an others segment that could overlap it is open, and sentences echoing recent others lines
 * are removed from it. The last test builds a MeetingRecorder directly to vary how many others
 * lines are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Scripted.h"
#include "VoiceCore/meeting/MeetingRecorder.h"

namespace voicecore::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr float kLoud = 0.9f;
constexpr float kQuiet = 0.0f;

std::string line(const std::string& source, const std::string& text, long start, long end) {
  return R"({"endMs":)" + std::to_string(end) + R"(,"event":"meeting_line","id":"M","source":")" + source +
         R"(","startMs":)" + std::to_string(start) + R"(,"text":")" + text + R"("})";
}
std::string partial(const std::string& source, const std::string& text, long start) {
  return R"({"event":"meeting_partial","id":"M","source":")" + source + R"(","startMs":)" + std::to_string(start) +
         R"(,"text":")" + text + R"("})";
}

class Meeting : public ::testing::Test {
 protected:
  void SetUp() override { model = h.loadModel(); }

  void start(const std::string& extra = "") {
    // Every meeting asks for language sv; extra adds further fields inside the request object.
    h.send(R"({"id":"M","op":"meeting.start","language":"sv")" + extra + "}");
  }
  void you(float value, std::size_t count) {
    h.platform->mic(frames(value, count));
    h.drain();
  }
  void others(float value, std::size_t count) {
    h.platform->system(frames(value, count));
    h.drain();
  }
  void complete(const std::string& text) {
    model->complete(text);
    h.drain();
  }
  static constexpr const char* kStarted = R"({"event":"meeting_started","id":"M"})";
  static constexpr const char* kEnded = R"({"event":"meeting_ended","id":"M"})";

  EngineHarness h;
  std::shared_ptr<ScriptedModel> model;
};

TEST_F(Meeting, YouLineWaitsForTheOthersAndCarriesLaneOffsets) {
  start();
  h.now = 101.0;  // the others' first audio arrives 1 s into the meeting
  others(kLoud, 5);
  h.now = 100.5;  // the microphone's first audio 0.5 s in
  you(kLoud, 10);
  you(kQuiet, 25);  // "you" segment: 0..1120 ms of its lane
  ASSERT_EQ(model->outstanding(), 1u);
  EXPECT_EQ(model->calls.front().language, "sv");
  // Meeting transcriptions carry an empty hint.
  EXPECT_EQ(model->calls.front().hint, "");
  complete("I agree with that.");
  EXPECT_EQ(h.take(), Lines{kStarted});  // held: the others' open segment started at 1000 ms

  others(kQuiet, 25);
  complete("We ship on Monday.");
  // Once the others segment closes (30 frames, 1000 to 1960 ms) its line goes first, then the held
  // you line: a 500 ms offset plus 35 frames of 32 ms gives 500 to 1620.
  EXPECT_EQ(h.take(),
            (Lines{line("others", "We ship on Monday.", 1000, 1960), line("you", "I agree with that.", 500, 1620)}));
}

TEST(MeetingHold, YouLineIsHeldForAnOthersSegmentStartingUpToTwoSecondsAfterItsEnd) {
  struct Case {
    double othersArrive;  // seconds into the meeting; the others' segment opens with their first frame
    bool held;
  };
  // The you line ends at 960 ms; an others segment opening at 2960 ms, 2000 ms later, still holds
  // it, while one at 2961 ms does not.
  for (const Case c : {Case{2.960, true}, Case{2.961, false}}) {
    EngineHarness h;
    auto model = h.loadModel();
    h.now = 0.0;
    h.send(R"({"id":"M","op":"meeting.start"})");
    h.platform->mic(frames(kLoud, 5));
    h.platform->mic(frames(kQuiet, 25));  // "you" line 0..960 ms
    h.drain();
    h.now = c.othersArrive;
    h.platform->system(frames(kLoud, 1));
    h.drain();
    model->complete("on my side");
    h.drain();
    const auto sent = h.take();
    // That others segment never closes here, so whether the you line was sent shows whether the
    // hold applied.
    const bool released = std::find(sent.begin(), sent.end(), line("you", "on my side", 0, 960)) != sent.end();
    EXPECT_EQ(released, !c.held) << c.othersArrive;
  }
}

TEST_F(Meeting, EchoedSentencesAreDroppedFromYouLines) {
  start();
  others(kLoud, 5);
  others(kQuiet, 25);
  complete("Let us meet at noon tomorrow");
  you(kLoud, 5);
  you(kQuiet, 25);
  // The echoed sentence is dropped from the you line and the rest is kept.
  complete("Let us meet at noon tomorrow. Sounds good.");
  you(kLoud, 5);
  you(kQuiet, 25);
  // A shorter, lower-case form of the others line still counts as echo, and the whole you line is
  // dropped, so no line appears for it.
  complete("let us meet at noon");
  h.send(R"({"id":"M","op":"meeting.stop"})");
  EXPECT_EQ(h.take(), (Lines{kStarted, line("others", "Let us meet at noon tomorrow", 0, 960),
                             line("you", "Sounds good.", 0, 960), kEnded}));
}

TEST_F(Meeting, DraftsOnlyWhenNothingIsPendingAndNeverTwiceTheSame) {
  start();
  others(kLoud, 19);
  ASSERT_TRUE(model->nextIsDraft());
  complete("Hel");
  others(kLoud, 16);
  // A draft answer equal to the last partial is not sent again.
  complete("Hel");  // same text: not repeated
  others(kLoud, 16);
  // Tags are removed from draft texts too.
  complete("Hello [music] there");

  you(kLoud, 3);
  you(kQuiet, 25);  // a "you" segment is now outstanding
  others(kLoud, 16);
  // Another interim is due, but the pending you transcription keeps the others lane from starting
  // a draft.
  EXPECT_EQ(model->outstanding(), 1u);  // no draft while it runs
  complete("mm");

  others(kQuiet, 25);
  complete("Hello there everyone");
  others(kLoud, 19);
  complete("Hel");  // a new segment cleared the last draft
  // The others segment spans 92 frames, 0 to 2944 ms. The you line (28 frames, 0 to 896 ms)
  // follows it because it was held while that segment was open. The new segment's draft Hel is
  // sent again because that segment cleared the last draft.
  EXPECT_EQ(h.take(), (Lines{kStarted, partial("others", "Hel", 0), partial("others", "Hello there", 0),
                             line("others", "Hello there everyone", 0, (19 + 16 + 16 + 16 + 25) * 512 / 16),
                             line("you", "mm", 0, 28 * 512 / 16),
                             partial("others", "Hel", (19 + 16 + 16 + 16 + 25) * 512 / 16)}));
}

TEST_F(Meeting, YouDraftsWaitForTheOthersAndLoseTheirEcho) {
  start();
  others(kLoud, 3);
  you(kLoud, 19);
  EXPECT_EQ(model->outstanding(), 0u);  // the others are speaking
  others(kQuiet, 25);
  complete("good morning all");
  you(kLoud, 16);
  ASSERT_TRUE(model->nextIsDraft());
  // The you draft waits until the others segment closes, and its answer loses the sentence echoing
  // the others line, leaving How are you.
  complete("Good morning all. How are you");
  EXPECT_EQ(h.take(), (Lines{kStarted, line("others", "good morning all", 0, 896), partial("you", "How are you", 0)}));
}

TEST_F(Meeting, StopFlushesOpenSegmentsThenEnds) {
  start();
  you(kLoud, 5);
  others(kLoud, 5);
  h.send(R"({"id":"other","op":"meeting.stop"})");
  EXPECT_EQ(h.platform->inputStops, 0);
  // Stopping the meeting stops both inputs at once and sends each lane's open segment to the
  // model.
  h.send(R"({"id":"M","op":"meeting.stop"})");
  EXPECT_EQ(h.platform->inputStops, 1);
  EXPECT_EQ(h.platform->systemStops, 1);
  ASSERT_EQ(model->outstanding(), 2u);

  h.send(R"({"id":"M","op":"meeting.stop"})");   // a second stop does nothing
  h.send(R"({"id":"N","op":"meeting.start"})");  // still recording while stopping
  h.send(R"({"id":"L","op":"listen","purpose":"command"})");
  you(kLoud, 40);  // frames are ignored once stopping
  // This system audio change while stopping sends no meeting_system line.
  h.platform->systemState(false);
  h.drain();
  EXPECT_EQ(model->outstanding(), 2u);

  complete("mine");
  complete("theirs");
  // meeting_ended waits for both answers, and the others line still precedes the you line.
  EXPECT_EQ(h.take(),
            (Lines{kStarted, R"({"detail":"already recording a meeting","error":"busy","event":"error","id":"N"})",
                   R"({"detail":"recording a meeting","error":"busy","event":"error","id":"L"})",
                   line("others", "theirs", 0, 160), line("you", "mine", 0, 160), kEnded}));
  EXPECT_FALSE(h.engine->isRecordingMeeting());
}

TEST_F(Meeting, CompletionsInsideTheCallStillEndInOrder) {
  start();
  you(kLoud, 5);
  others(kLoud, 5);
  model->answerAtOnce = "same words";
  h.send(R"({"id":"M","op":"meeting.stop"})");
  // The "you" line repeats the others and is dropped; the meeting ends only after both lanes answered.
  EXPECT_EQ(h.take(), (Lines{kStarted, line("others", "same words", 0, 160), kEnded}));
}

TEST_F(Meeting, StopWithNothingOpenEndsAtOnce) {
  start();
  // Quiet frames open no segment, so the stop has nothing to flush.
  you(kQuiet, 10);
  h.platform->systemState(true);
  h.platform->micEnd();  // the end of a test file does not end the meeting
  h.drain();
  h.send(R"({"id":"M","op":"meeting.stop"})");
  EXPECT_EQ(h.take(), (Lines{kStarted, R"({"event":"meeting_system","id":"M","on":true})", kEnded}));
}

TEST_F(Meeting, Refusals) {
  h.send(R"({"id":"A","op":"meeting.start","systemFile":"s.wav"})");
  // A fails on the file check, B on the detector start and C on the microphone; none of the three
  // starts system capture.
  model->failDetectorAt = 2;
  h.send(R"({"id":"B","op":"meeting.start"})");
  h.platform->inputFailure = ErrorCode::noInputDevice;
  h.send(R"({"id":"C","op":"meeting.start"})");
  EXPECT_EQ(
      h.take(),
      (Lines{R"({"detail":"file input is for tests","error":"file_input_off","event":"error","id":"A"})",
             R"({"detail":"the voice detector could not start","error":"failed","event":"error","id":"B"})",
             R"({"detail":"the microphone could not start","error":"no_input_device","event":"error","id":"C"})"}));
  EXPECT_EQ(h.platform->systemStarts, 0);
  EXPECT_FALSE(h.engine->isRecordingMeeting());
  h.platform->inputFailure.reset();
  h.platform->allowFiles = true;
  // With files allowed, file and systemFile give each lane its own input file.
  start(R"(,"file":"me.wav","systemFile":"them.wav")");
  EXPECT_EQ(h.take(), Lines{kStarted});
  EXPECT_EQ(h.platform->inputFile, "me.wav");
  EXPECT_EQ(h.platform->systemFile, "them.wav");
}

TEST(MeetingRecorder, ComparesOnlyTheRememberedOthersLines) {
  ManualQueue queue;
  auto platform = std::make_shared<ScriptedPlatform>(queue);
  auto model = std::make_shared<ScriptedModel>(queue);
  for (std::int64_t remembered : {1, 2}) {
    Lines lines;
    // Built with a clock fixed at 0 and a sink that encodes each message with id M; the last
    // EchoRules value is how many others lines the you text is compared with.
    auto recorder = MeetingRecorder::make(
        platform, {}, [] { return 0.0; },
        [&](const std::optional<std::string>&, const Message& m) { lines.push_back(encode("M", m)); },
        EchoRules{2000, 0.7, remembered});
    recorder->start("M", {}, model);
    auto others = [&](const std::string& text) {
      platform->system(frames(kLoud, 2));
      platform->system(frames(kQuiet, 25));
      queue.drain();
      model->complete(text);
      queue.drain();
    };
    // The echoed text comes first and delta second, so remembering one line keeps only delta.
    others("alpha bravo charlie");
    others("delta");
    platform->mic(frames(kLoud, 2));
    platform->mic(frames(kQuiet, 25));
    queue.drain();
    model->complete("alpha bravo charlie");
    queue.drain();
    recorder->stop("M");
    // The lines end with the others lines, the you line if it was sent, then meeting_ended, so the
    // second-to-last line is checked for the you source.
    const bool youSent = lines.size() > 2 && lines[lines.size() - 2].find("\"source\":\"you\"") != std::string::npos;
    // With one remembered line the you text is no echo and is sent; with two it matches the first
    // and is dropped.
    EXPECT_EQ(youSent, remembered == 1) << remembered;
  }
}

}  // namespace
}  // namespace voicecore::testing
