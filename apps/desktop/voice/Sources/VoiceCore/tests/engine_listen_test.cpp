/*
 * Drives the engine's listen request end to end through EngineHarness. A scripted platform
 * supplies microphone frames, and a ScriptedModel keeps each transcription outstanding until a
 * test completes it. Each test sends JSON request lines, pushes frames of 512 samples, drains the
 * queue and compares the event lines it takes back byte for byte. The fixture's start, mic and
 * complete helpers each drain, so a following take or model check sees everything the engine did
 * with them. The tests pin when a listen ends, how texts are cleaned and joined, and which
 * requests are refused while busy.
 */
#include <gtest/gtest.h>

#include "Scripted.h"

namespace voicecore::testing {
namespace {

using Lines = std::vector<std::string>;

constexpr float kLoud = 0.9f;   // speech
constexpr float kQuiet = 0.0f;  // silence

class Listen : public ::testing::Test {
 protected:
  // Every test starts with a model loaded, so listen requests pass the model check; model is the
  // handle used to count detector resets and to answer transcriptions.
  void SetUp() override { model = h.loadModel(); }

  void start(const std::string& purpose, const std::string& id = "L") {
    // Carries language de and a hint, which CommandEndsOnThePause checks arrive unchanged on the
    // model call.
    h.send(R"({"id":")" + id + R"(","op":"listen","purpose":")" + purpose + R"(","language":"de","hint":"Orvik"})");
  }
  // Drains after pushing frames so the engine has handled them before the test looks at events or
  // outstanding calls.
  void mic(float value, std::size_t count) {
    h.platform->mic(frames(value, count));
    h.drain();
  }
  void complete(const std::string& text, ScriptedModel* on = nullptr) {
    (on ? on : model.get())->complete(text);
    h.drain();
  }
  // Expected lines are compared as exact strings, so their keys keep the alphabetical order every
  // expected line here uses.
  static std::string final(const std::string& text, const std::string& reason, const std::string& id = "L") {
    return R"({"event":"final","id":")" + id + R"(","reason":")" + reason + R"(","text":")" + text + R"("})";
  }
  static std::string partial(const std::string& text, const std::string& id = "L") {
    return R"({"event":"partial","id":")" + id + R"(","text":")" + text + R"("})";
  }
  static std::string speech(const std::string& id = "L") { return R"({"event":"speech","id":")" + id + R"("})"; }

  EngineHarness h;
  std::shared_ptr<ScriptedModel> model;
};

TEST_F(Listen, CommandEndsOnThePauseAndFinalFollowsItsTranscription) {
  start("command");
  // Starting a listen resets the model's detector once.
  EXPECT_EQ(model->resets, 1);
  mic(kLoud, 5);
  // take(true) also returns level events, which plain take() leaves out: five level lines plus one
  // speech line that follows the first frame's level.
  const auto first = h.take(true);
  ASSERT_EQ(first.size(), 6u);
  // A 0.9 frame gives level 1.0 because the level is eight times the RMS, capped at 1.
  EXPECT_EQ(first[0], R"({"event":"level","id":"L","level":1.0})");
  EXPECT_EQ(first[1], speech());
  // 28 quiet frames are one short of the 29 that close a command pause, so nothing has gone to the
  // model yet.
  mic(kQuiet, 28);
  EXPECT_EQ(model->outstanding(), 0u);
  mic(kQuiet, 1);
  ASSERT_EQ(model->outstanding(), 1u);
  const auto& call = model->calls.front();
  // The segment holds all 34 frames, 5 loud plus 29 quiet, with no earlier frames to use as
  // pre-roll.
  EXPECT_EQ(call.samples.size(), 34u * 512u);
  EXPECT_EQ(call.language, "de");
  EXPECT_EQ(call.hint, "Orvik");
  EXPECT_FALSE(call.draft);
  // Input stops as soon as the pause ends, but the listen stays open and silent until its
  // transcription answers.
  EXPECT_EQ(h.platform->inputStops, 1);
  EXPECT_TRUE(h.take().empty());
  EXPECT_TRUE(h.engine->isListening());

  // Bracketed tags are removed and surrounding spaces trimmed before the final is sent.
  complete("  Open [noise] mail ");
  EXPECT_EQ(h.take(), Lines{final("Open mail", "paused")});
  EXPECT_FALSE(h.engine->isListening());
}

TEST_F(Listen, LevelIsTheFramesLoudness) {
  start("command");
  h.platform->mic(std::vector<float>(512, 0.05f));  // below the speech threshold
  h.drain();
  // 0.05 times eight is 0.4, and that float prints as 0.4000000059604645 in the JSON.
  EXPECT_EQ(h.take(true), Lines{R"({"event":"level","id":"L","level":0.4000000059604645})"});
}

TEST_F(Listen, DictationShowsPartialsAndJoinsSegments) {
  start("dictation");
  mic(kLoud, 5);
  mic(kQuiet, 25);
  // Answering the first segment yields a partial with its text while the listen continues.
  complete("Alpha");
  mic(kLoud, 5);
  // Stop cuts the open segment of 5 loud frames and stops input at once; the final waits for that
  // text and joins both segments with a space.
  h.send(R"({"id":"L","op":"stop"})");
  EXPECT_EQ(h.platform->inputStops, 1);
  complete("beta.");
  EXPECT_EQ(h.take(), (Lines{speech(), partial("Alpha"), final("Alpha beta.", "stopped")}));
}

TEST_F(Listen, NoSpeechEndsWithSilence) {
  start("confirm");
  // 93 quiet frames send nothing; the 94th ends a confirm listen with an empty final.
  mic(kQuiet, 93);
  EXPECT_TRUE(h.take().empty());
  mic(kQuiet, 1);
  EXPECT_EQ(h.take(), Lines{final("", "silence")});

  start("dictation", "D");
  // Dictation waits far longer: 938 quiet frames, 480256 samples, before ending with silence.
  mic(kQuiet, 937);
  EXPECT_TRUE(h.take().empty());
  mic(kQuiet, 1);
  EXPECT_EQ(h.take(), Lines{final("", "silence", "D")});
}

TEST_F(Listen, EndOfFileInputStopsTheListen) {
  h.platform->allowFiles = true;
  h.send(R"({"id":"F","op":"listen","purpose":"dictation","file":"speech.wav"})");
  EXPECT_EQ(h.platform->inputFile, "speech.wav");
  mic(kLoud, 3);
  // The end of file input acts as a stop: the open segment is transcribed and the final's reason
  // is stopped.
  h.platform->micEnd();
  h.drain();
  complete("from a file");
  EXPECT_EQ(h.take(), (Lines{speech("F"), final("from a file", "stopped", "F")}));
}

TEST_F(Listen, FileInputRefusedUnlessAllowed) {
  h.send(R"({"id":"F","op":"listen","purpose":"dictation","file":"speech.wav"})");
  EXPECT_EQ(h.take(),
            Lines{R"({"detail":"file input is for tests","error":"file_input_off","event":"error","id":"F"})"});
  EXPECT_EQ(h.platform->inputStarts, 0);
  EXPECT_EQ(model->resets, 0);
}

TEST_F(Listen, CancelDropsPendingTranscriptions) {
  start("dictation");
  mic(kLoud, 5);
  mic(kQuiet, 25);
  mic(kLoud, 5);
  mic(kQuiet, 25);
  ASSERT_EQ(model->outstanding(), 2u);
  // A cancel naming another id is ignored and sends nothing.
  h.send(R"({"id":"other","op":"cancel"})");
  h.send(R"({"id":"L","op":"cancel"})");
  EXPECT_EQ(h.take(), (Lines{speech(), R"({"event":"cancelled","id":"L"})"}));

  // N is accepted although two transcriptions of the cancelled listen are still outstanding; their
  // answers below must not reach N.
  start("dictation", "N");  // accepted at once
  complete("stale one");
  complete("stale two");
  EXPECT_TRUE(h.take().empty());
  h.send(R"({"id":"N","op":"stop"})");
  // N heard nothing, so its stop gives an empty final at once.
  EXPECT_EQ(h.take(), Lines{final("", "stopped", "N")});
}

TEST_F(Listen, DraftsShowEarlierTextsPlusTheDraft) {
  start("dictation");
  mic(kLoud, 5);
  mic(kQuiet, 25);
  complete("One.");
  mic(kLoud, 19);  // 9728 samples: the first interim
  ASSERT_EQ(model->outstanding(), 1u);
  // The interim goes to the model as a draft rather than as a segment.
  EXPECT_TRUE(model->nextIsDraft());
  mic(kLoud, 20);  // further interims while the draft runs are dropped
  EXPECT_EQ(model->outstanding(), 1u);
  complete("two [cough]");
  // Each partial shows the finished segment texts followed by the current draft, with tags such as
  // [cough] removed.
  EXPECT_EQ(h.take(), (Lines{speech(), partial("One."), partial("One. two")}));
}

TEST_F(Listen, DraftOvertakenByASegmentIsDropped) {
  start("dictation");
  mic(kLoud, 19);
  ASSERT_TRUE(model->nextIsDraft());
  mic(kQuiet, 25);  // the segment closes while the draft runs
  // This draft answer arrives after its segment was closed, so it is dropped; only the segment's
  // text becomes a partial.
  complete("half a sen");
  complete("half a sentence");
  h.send(R"({"id":"L","op":"stop"})");
  EXPECT_EQ(h.take(), (Lines{speech(), partial("half a sentence"), final("half a sentence", "stopped")}));
}

TEST_F(Listen, IdenticalPartialsAreSentOnce) {
  start("dictation");
  mic(kLoud, 19);
  complete("hello");
  mic(kQuiet, 25);
  complete("hello");
  // The segment's text equals the draft's, so the second partial is suppressed.
  EXPECT_EQ(h.take(), (Lines{speech(), partial("hello")}));
}

TEST_F(Listen, StopWhileSpeakingTranscribesTheOpenSegment) {
  start("command");
  mic(kLoud, 10);
  h.send(R"({"id":"other","op":"stop"})");  // names another listen: ignored
  EXPECT_EQ(model->outstanding(), 0u);
  h.send(R"({"id":"L","op":"stop"})");
  ASSERT_EQ(model->outstanding(), 1u);
  // Stop while speech is open transcribes exactly the 10 frames heard so far.
  EXPECT_EQ(model->calls.front().samples.size(), 10u * 512u);
  h.send(R"({"id":"L","op":"stop"})");  // after the end: changes nothing
  EXPECT_EQ(model->outstanding(), 1u);
  complete("yes");
  EXPECT_EQ(h.take(), (Lines{speech(), final("yes", "stopped")}));
}

TEST_F(Listen, OnlyTagsGiveAnEmptyFinal) {
  start("command");
  mic(kLoud, 3);
  mic(kQuiet, 29);
  complete("[BLANK_AUDIO]");
  // A text made only of tags cleans to empty, giving an empty final with reason paused.
  EXPECT_EQ(h.take(), (Lines{speech(), final("", "paused")}));
}

TEST_F(Listen, CompletionsInsideTheCallAreHarmless) {
  // The model answers inside the transcription call itself; the draft and the segment are still
  // handled in order, and the ended listen lets a new one start.
  model->answerAtOnce = "right away";
  start("dictation");
  mic(kLoud, 19);  // a draft answered at once
  mic(kQuiet, 25);
  h.send(R"({"id":"L","op":"stop"})");
  EXPECT_EQ(h.take(), (Lines{speech(), partial("right away"), final("right away", "stopped")}));
  start("dictation", "next");
  EXPECT_TRUE(h.engine->isListening());
}

TEST_F(Listen, BadBytesFromTheRecogniserAreRepaired) {
  start("command");
  mic(kLoud, 3);
  mic(kQuiet, 29);
  complete("caf\xC3 ok");
  // The lone 0xC3 byte is invalid UTF-8 and is replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(h.take(), (Lines{speech(), final("caf\xEF\xBF\xBD ok", "paused")}));
}

TEST_F(Listen, BusyWhileListeningOrWaitingForTheLastText) {
  start("command");
  // X is refused while L is listening, and Y while L has ended but its transcription is pending,
  // so busy lasts until the final is sent.
  start("dictation", "X");
  mic(kLoud, 3);
  mic(kQuiet, 29);  // ended, transcription pending
  start("dictation", "Y");
  const std::string busy = R"({"detail":"already listening","error":"busy","event":"error","id":")";
  EXPECT_EQ(h.take(), (Lines{busy + R"(X"})", speech(), busy + R"(Y"})"}));
}

TEST_F(Listen, BusyWhileAMeetingIsStopping) {
  h.send(R"({"id":"M","op":"meeting.start"})");
  h.platform->mic(frames(kLoud, 3));
  h.drain();
  h.send(R"({"id":"M","op":"meeting.stop"})");  // waits for its flushed segment
  // The listen is refused with the meeting detail while the meeting waits for its flushed segment.
  start("command");
  EXPECT_EQ(h.take(), (Lines{R"({"event":"meeting_started","id":"M"})",
                             R"({"detail":"recording a meeting","error":"busy","event":"error","id":"L"})"}));
}

TEST_F(Listen, ChunksAreCutAtFrameBoundaries) {
  start("command");
  const int before = model->probabilityCalls;
  h.platform->mic(std::vector<float>(100, 0.0f));
  h.drain();
  // Probability is computed once per full 512-sample frame; the 100 leftover samples are carried
  // into the next chunk.
  EXPECT_EQ(model->probabilityCalls - before, 0);
  h.platform->mic(std::vector<float>(1000, 0.0f));
  h.drain();
  EXPECT_EQ(model->probabilityCalls - before, 2);  // 1100 samples: two frames, 76 kept
  h.platform->mic(std::vector<float>(2000, 0.0f));
  h.drain();
  EXPECT_EQ(model->probabilityCalls - before, 6);  // 3100 samples: six frames, 28 kept
  h.platform->mic(std::vector<float>(484, 0.0f));
  h.drain();
  // 3100 plus 484 is 3584 samples, exactly seven frames.
  EXPECT_EQ(model->probabilityCalls - before, 7);
}

TEST_F(Listen, InputThatCannotStartLeavesNoListen) {
  h.platform->inputFailure = ErrorCode::micDenied;
  start("command");
  EXPECT_EQ(h.take(),
            Lines{R"({"detail":"the microphone could not start","error":"mic_denied","event":"error","id":"L"})"});
  EXPECT_FALSE(h.engine->isListening());
  // The detector was reset before the input failed, yet no listen remains, and a retry succeeds
  // once the failure is cleared.
  EXPECT_EQ(model->resets, 1);
  h.platform->inputFailure.reset();
  start("command", "again");
  EXPECT_TRUE(h.engine->isListening());
}

TEST_F(Listen, StartingAListenHushesSpeech) {
  h.send(R"({"id":"S","op":"speak","text":"hi"})");
  start("command");
  // Speech in progress is interrupted when a listen starts, with one hush sent to the platform.
  EXPECT_EQ(h.take(), Lines{R"({"event":"interrupted","id":"S"})"});
  EXPECT_EQ(h.platform->hushes, 1);
}

TEST_F(Listen, LoadDuringAListenKeepsTheOldModelUntilItAnswers) {
  start("dictation");
  mic(kLoud, 5);
  mic(kQuiet, 25);  // the first segment goes to the first model
  EXPECT_EQ(h.take(), Lines{speech()});
  ScriptedModel* first = model.get();
  std::weak_ptr<ScriptedModel> firstAlive = model;
  auto second = h.loadModel();
  model.reset();  // only the listen holds the first model now
  ASSERT_FALSE(firstAlive.expired());

  const int secondCalls = second->probabilityCalls;
  mic(kLoud, 5);
  mic(kQuiet, 25);  // the second segment goes to the new model
  // The new model's detector is already used for the next frames: 30 frames give 30 probability
  // calls, with no reset.
  EXPECT_EQ(second->probabilityCalls - secondCalls, 30);
  EXPECT_EQ(second->resets, 0);      // a load does not reset the detector mid-listen
  complete("second", second.get());  // answers before the first model
  complete("first", first);
  h.send(R"({"id":"L","op":"stop"})");
  // Partials and the final keep segment order, not answer order: the second model answers first,
  // yet the first segment's text leads once it arrives.
  EXPECT_EQ(h.take(), (Lines{partial("second"), partial("first second"), final("first second", "stopped")}));
  EXPECT_TRUE(firstAlive.expired());  // released with the listen
}

TEST_F(Listen, EngineGoneBeforeTheTranscriptionReturns) {
  start("command");
  mic(kLoud, 3);
  mic(kQuiet, 29);
  h.take();
  // The engine is destroyed while a transcription and input callbacks are pending; the late answer
  // and frames must produce no events.
  h.engine.reset();
  complete("late");
  h.platform->mic(frames(kLoud, 2));
  h.drain();
  EXPECT_TRUE(h.take().empty());
}

}  // namespace
}  // namespace voicecore::testing
