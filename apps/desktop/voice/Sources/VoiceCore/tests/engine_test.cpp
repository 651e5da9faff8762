/*
 * Checks the engine's answers to single request lines, and its rules for model loading, key
 * watching, speech and meeting entry, through EngineHarness. The parameterised suite feeds one
 * line to a fresh engine with no model and compares every line it gets back. The other tests load
 * models and set scripted platform flags. They check both the emitted JSON and what the scripted
 * platform recorded: loaded paths, watched keys, spoken texts and hush counts.
 */
#include <gtest/gtest.h>

#include "Scripted.h"

namespace voicecore::testing {
namespace {

using Lines = std::vector<std::string>;

// A line that cannot be read as a request, or that lacks an op, gets an error with a null id, even
// when it names an id, as in OpMissing.
const std::string kInvalidNoId =
    R"({"detail":"not a request this helper knows","error":"invalid","event":"error","id":null})";

// One table row: a name used as the test name, the request line, and every line expected back in
// order; an empty list means the engine stays silent.
struct LineCase {
  const char* name;
  std::string line;
  Lines expected;
};
// Test names show the case, not its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FreshEngineLines : public ::testing::TestWithParam<LineCase> {};

// Answers of an engine that holds no model and runs nothing.
TEST_P(FreshEngineLines, Answer) {
  EngineHarness h;
  h.send(GetParam().line);
  EXPECT_EQ(h.take(), GetParam().expected);
}

// Stop, cancel and meeting.stop with nothing running send nothing, while hush and keys answer even
// with nothing to act on. A missing model file fails the digest check and so reports bad_model,
// and status reports the scripted platform's values with model false.
INSTANTIATE_TEST_SUITE_P(
    Requests, FreshEngineLines,
    ::testing::Values(
        LineCase{"NotJson", "not json", {kInvalidNoId}}, LineCase{"OpMissing", R"({"id":"a"})", {kInvalidNoId}},
        LineCase{"UnknownOp",
                 R"({"id":"a","op":"dance"})",
                 {R"({"detail":"not a request this helper knows","error":"invalid","event":"error","id":"a"})"}},
        LineCase{"StatusWithoutModel",
                 R"({"id":"s","op":"status"})",
                 {R"({"arch":"arm64","event":"status","fnSetting":"do_nothing","id":"s","inputMonitoring":true,)"
                  R"("mic":"granted","model":false,"systemAudio":true})"}},
        LineCase{"ListenWithoutModel",
                 R"({"id":"l","op":"listen","purpose":"command"})",
                 {R"({"detail":"load a model first","error":"model_missing","event":"error","id":"l"})"}},
        LineCase{"ListenFileWithoutModel",
                 R"({"id":"l","op":"listen","purpose":"command","file":"x.wav"})",
                 {R"({"detail":"load a model first","error":"model_missing","event":"error","id":"l"})"}},
        LineCase{"MeetingWithoutModel",
                 R"({"id":"m","op":"meeting.start"})",
                 {R"({"detail":"load a model first","error":"model_missing","event":"error","id":"m"})"}},
        LineCase{
            "LoadMissingFile",
            R"({"id":"x","op":"load","path":"/nonexistent/model.gguf","sha256":"00","vad":"v"})",
            {R"({"detail":"the model file does not match its sha256","error":"bad_model","event":"error","id":"x"})"}},
        LineCase{"StopNothing", R"({"id":"x","op":"stop"})", {}},
        LineCase{"CancelNothing", R"({"id":"x","op":"cancel"})", {}},
        LineCase{"MeetingStopNothing", R"({"id":"x","op":"meeting.stop"})", {}},
        LineCase{"HushNothing", R"({"id":"h","op":"hush"})", {R"({"event":"hushed","id":"h"})"}},
        LineCase{"KeysOff", R"({"id":"k","op":"keys"})", {R"({"event":"keys","id":"k"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a load request with id ld and the detector name vad.bin, which the platform receives
// joined to the path by a bar.
std::string loadLine(const std::string& path, const std::string& digest) {
  return R"({"id":"ld","op":"load","path":")" + path + R"(","sha256":")" + digest + R"(","vad":"vad.bin"})";
}

std::string upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(EngineLoad, DigestIsCheckedBeforeThePlatformLoads) {
  EngineHarness h;
  const auto path = h.modelFile();
  h.platform->nextModels.push_back(std::make_shared<ScriptedModel>(h.queue));
  // A trailing space makes the digest differ, and the request fails before the platform is asked
  // to load anything.
  h.send(loadLine(path, std::string(EngineHarness::kModelDigest) + " "));
  EXPECT_EQ(
      h.take(),
      Lines{R"({"detail":"the model file does not match its sha256","error":"bad_model","event":"error","id":"ld"})"});
  EXPECT_TRUE(h.platform->loadedPaths.empty());

  // An upper-case digest is accepted, so hex case does not matter.
  h.send(loadLine(path, upper(EngineHarness::kModelDigest)));
  EXPECT_EQ(h.take(), Lines{R"({"event":"loaded","id":"ld"})"});
  EXPECT_EQ(h.platform->loadedPaths, Lines{path + "|vad.bin"});
  h.send(R"({"id":"s","op":"status"})");
  EXPECT_NE(h.take().at(0).find(R"("model":true)"), std::string::npos);
}

TEST(EngineLoad, PlatformFailureKeepsThePreviousModel) {
  EngineHarness h;
  auto model = h.loadModel();
  // nextModels is empty, so the platform load fails after the digest matches; the earlier model
  // stays in place, and the listen below still uses it and resets its detector.
  h.send(loadLine(h.modelFile(), EngineHarness::kModelDigest));  // the platform has no model to hand out
  EXPECT_EQ(h.take(),
            Lines{R"({"detail":"the model could not be loaded","error":"bad_model","event":"error","id":"ld"})"});
  h.send(R"({"id":"l","op":"listen","purpose":"command"})");
  EXPECT_TRUE(h.take().empty());
  EXPECT_TRUE(h.engine->isListening());
  EXPECT_EQ(model->resets, 1);
}

TEST(EngineKeys, RefusalOnlyMattersWhenWatchingFn) {
  EngineHarness h;
  h.platform->keysAllowed = false;
  h.send(R"({"id":"k1","op":"keys","fn":false})");
  EXPECT_EQ(h.take(), Lines{R"({"event":"keys","id":"k1"})"});
  // Both requests reach the platform, as watched records; only watching Fn turns the refusal into
  // an error.
  h.send(R"({"id":"k2","op":"keys","fn":true,"hold":true})");
  EXPECT_EQ(h.take(),
            Lines{R"({"detail":"Input Monitoring is not allowed","error":"failed","event":"error","id":"k2"})"});
  EXPECT_EQ(h.platform->watched, (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));
}

TEST(EngineKeys, KeyEventsCarryTheKeysRequestId) {
  EngineHarness h;
  h.send(R"({"id":"k","op":"keys","fn":true})");
  EXPECT_EQ(h.take(), Lines{R"({"event":"keys","id":"k"})"});
  // Key events from the platform are sent with the id of the keys request that turned on watching.
  h.platform->key(KeyEvent::fnTwice);
  h.platform->key(KeyEvent::keyUp);
  h.drain();
  EXPECT_EQ(h.take(), (Lines{R"({"event":"fn_twice","id":"k"})", R"({"event":"key_up","id":"k"})"}));
}

TEST(EngineSpeak, SecondSpeakInterruptsTheFirst) {
  EngineHarness h;
  h.send(R"({"id":"a","op":"speak","text":"one","voice":"v"})");
  EXPECT_TRUE(h.take().empty());
  // The second speak interrupts the first with one platform hush, and only b reports spoken; a
  // given voice is recorded after a bar.
  h.send(R"({"id":"b","op":"speak","text":"two"})");
  EXPECT_EQ(h.take(), Lines{R"({"event":"interrupted","id":"a"})"});
  h.platform->finishSpeech();
  h.drain();
  EXPECT_EQ(h.take(), Lines{R"({"event":"spoken","id":"b"})"});
  EXPECT_EQ(h.platform->spoken, (Lines{"one|v", "two"}));
  EXPECT_EQ(h.platform->hushes, 1);
}

TEST(EngineSpeak, HushStopsSpeechAndAnswersTwice) {
  EngineHarness h;
  h.send(R"({"id":"a","op":"speak","text":"one"})");
  h.send(R"({"id":"h","op":"hush"})");
  // Hush answers hushed before the interrupted event of the speech it stopped.
  EXPECT_EQ(h.take(), (Lines{R"({"event":"hushed","id":"h"})", R"({"event":"interrupted","id":"a"})"}));
  h.send(R"({"id":"h2","op":"hush"})");
  // With nothing speaking, a second hush does not reach the platform.
  EXPECT_EQ(h.platform->hushes, 1);
}

TEST(EngineSpeak, RefusedWhileListeningOrRecording) {
  EngineHarness h;
  h.loadModel();
  h.send(R"({"id":"l","op":"listen","purpose":"dictation"})");
  h.send(R"({"id":"a","op":"speak","text":"one"})");
  EXPECT_EQ(h.take(), Lines{R"({"detail":"listening","error":"busy","event":"error","id":"a"})"});
  h.send(R"({"id":"l","op":"cancel"})");
  h.send(R"({"id":"m","op":"meeting.start"})");
  // A meeting refuses speech with the same listening detail as a listen.
  h.send(R"({"id":"a","op":"speak","text":"one"})");
  EXPECT_EQ(h.take(), (Lines{R"({"event":"cancelled","id":"l"})", R"({"event":"meeting_started","id":"m"})",
                             R"({"detail":"listening","error":"busy","event":"error","id":"a"})"}));
  EXPECT_TRUE(h.platform->spoken.empty());
}

TEST(EngineSpeak, CallbacksOutliveNothing) {
  EngineHarness h;
  h.send(R"({"id":"a","op":"speak","text":"one"})");
  h.send(R"({"id":"k","op":"keys","fn":true})");
  h.take();
  // After the engine is gone, speech-finished and key callbacks from the platform produce no
  // events.
  h.engine.reset();
  h.platform->finishSpeech();
  h.platform->key(KeyEvent::fnTwice);
  h.drain();
  EXPECT_TRUE(h.take().empty());
}

TEST(EngineMeetingEntry, RefusedWhileListeningAndHushesSpeech) {
  EngineHarness h;
  h.loadModel();
  h.send(R"({"id":"l","op":"listen","purpose":"command"})");
  h.send(R"({"id":"m","op":"meeting.start"})");
  EXPECT_EQ(h.take(), Lines{R"({"detail":"listening","error":"busy","event":"error","id":"m"})"});
  h.send(R"({"id":"l","op":"cancel"})");
  h.send(R"({"id":"s","op":"speak","text":"hello"})");
  h.send(R"({"id":"m","op":"meeting.start"})");
  // Starting a meeting also stops pending speech, sending meeting_started before interrupted.
  EXPECT_EQ(h.take(), (Lines{R"({"event":"cancelled","id":"l"})", R"({"event":"meeting_started","id":"m"})",
                             R"({"event":"interrupted","id":"s"})"}));
  EXPECT_TRUE(h.engine->isRecordingMeeting());
}

}  // namespace
}  // namespace voicecore::testing
