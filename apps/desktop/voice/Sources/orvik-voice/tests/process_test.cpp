// The real orvik-voice program, driven over its standard streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include "Flows.h"
#include "gguf_fixture.h"
#include "model/Recognizer.h"

namespace orvik_voice::testing {
namespace {

// Skips every test when ORVIK_VOICE_BIN gives no program to run.
class HelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (helperBinary().empty()) GTEST_SKIP() << "ORVIK_VOICE_BIN names no helper program";
  }
  // File input is allowed by default. errorFile is passed to HelperProcess, and the tests that set
  // it read it back as the program's standard error.
  static std::unique_ptr<HelperProcess> start(bool allowFiles = true, const std::string& errorFile = "") {
    std::vector<std::string> args{helperBinary()};
    if (allowFiles) args.push_back("--allow-file-input");
    return std::make_unique<HelperProcess>(args, errorFile);
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Closing standard input is what tells the program to end; it must then exit with status 0
  // within 5 s.
  static void expectCleanExit(HelperProcess& helper) {
    helper.closeInput();
    EXPECT_EQ(helper.waitExit(5s), 0);
  }
};

TEST_F(HelperProgram, StatusDescribesThisSystem) {
  auto helper = start();
  helper->request({{"id", "s"}, {"op", "status"}});
  const Json status = helper->await("s", "status");
#if defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "x64";
#endif
  // The whole object is compared, so any extra or missing field fails the test.
  EXPECT_EQ(status, Json({{"arch", arch}, {"event", "status"}, {"fnSetting", "emoji"}, {"id", "s"},
                          {"inputMonitoring", false}, {"mic", "granted"}, {"model", false}, {"systemAudio", false}}));
  expectCleanExit(*helper);
}

TEST_F(HelperProgram, LinesReachTheEngineAsReadAndAnswersKeepTheirOrder) {
  auto helper = start();
  // Blank lines are skipped, spaces around the object are the engine's to accept, a carriage return
  // before the line feed is removed; several lines in one write are answered in order.
  helper->send("\n   \n\t\t\n  {\"id\":\"a\",\"op\":\"status\"}  \r\n{\"id\":\"b\",\"op\":\"hush\"}\nnot json\n"
               "{\"id\":\"c\",\"op\":\"keys\",\"fn\":false}\n");
  std::vector<std::string> got;
  // Four answers are expected: three requests plus one error for "not json". The blank lines must
  // produce nothing.
  for (int i = 0; i < 4; ++i) {
    auto line = helper->nextLine(10s);
    ASSERT_TRUE(line);
    const Json m = Json::parse(*line);
    // An error without an id is written as "null:error" so it can be compared with the others.
    got.push_back((m["id"].is_null() ? std::string("null") : m["id"].get<std::string>()) + ":" +
                  m["event"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a:status", "b:hushed", "null:error", "c:keys"}));
  helper->closeInput();
  EXPECT_EQ(helper->waitExit(5s), 0);
  EXPECT_EQ(helper->rest(1s), "");  // nothing but the answers, and nothing after the end of input
}

TEST_F(HelperProgram, HostileLinesAreAnsweredAndTheHelperCarriesOn) {
  auto helper = start();
  // 100000 nested brackets, an id with bytes that are not UTF-8, and 4 << 20 = 4194304 bytes of
  // text in a line with no closing brace, all sent in one write.
  const std::string deep = "{\"id\":\"x\",\"op\":" + std::string(100000, '[') + std::string(100000, ']') + "}\n";
  const std::string notUtf8 = "{\"id\":\"\xff\xfe\",\"op\":\"status\"}\n";
  const std::string huge = "{\"id\":\"h\",\"op\":\"speak\",\"text\":\"" + std::string(4 << 20, 'a') + "\"\n";
  helper->send(deep + notUtf8 + huge);
  helper->request({{"id", "after"}, {"op", "status"}});
  ASSERT_FALSE(helper->await("after", "status").is_null());
  // Exactly four answers: one for each hostile line plus the final status. The first and third are
  // errors without an id.
  ASSERT_EQ(helper->seen.size(), 4u);
  for (size_t i : {0, 2}) {
    EXPECT_EQ(helper->seen[i]["event"], "error") << i;
    EXPECT_TRUE(helper->seen[i]["id"].is_null()) << i;
  }
  // Bytes that are not UTF-8 are read as replacement characters: the request keeps its id.
  EXPECT_EQ(helper->seen[1]["id"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(helper->seen[1]["event"], "status");
  expectCleanExit(*helper);
}

TEST_F(HelperProgram, LoadRefusesFilesThatDoNotMatchOrDoNotLoadAndSaysWhy) {
  std::string why;
  const std::string vad = sileroModel(&why);
  const std::string recognizer = tinyRecognizer(&why);
  TempDir dir;
  const std::string garbage = dir.file("garbage.gguf");
  std::ofstream(garbage) << "this is not a model";
  const std::string unbuilt = dir.file("unbuilt-family.gguf");
  transcribe::testkit::GgufFixture().set_str("general.architecture", "whisper").write(unbuilt);
  const std::string missing = dir.file("missing.gguf");
  const auto cannot = [](const std::string& what, const std::string& file, const std::string& cause) {
    return "orvik-voice: cannot " + what + " " + file + ": " + cause + "\n";
  };
  const auto detector = [&](const std::string& file, const std::string& cause) {
    return cannot("load the voice-activity model", file, cause);
  };
  const auto recogniser = [&](const std::string& file, const std::string& cause) {
    return cannot("load the recognition model", file, cause);
  };
  const std::string notLoaded = "the model could not be loaded";
  struct Case {
    const char* name;
    Json request;
    std::string detail;
    std::string said;  // on standard error, once; nothing when the answer says it all
  };
  // The detector is loaded first: the recogniser is not tried after it fails.
  std::vector<Case> cases = {
      {"wrong digest", loadRequest("l1", garbage, garbage), "the model file does not match its sha256", ""},
      {"missing file", loadRequest("l2", missing, garbage), "the model file does not match its sha256",
       cannot("read the model file", missing, "No such file or directory")},
      // The detector is loaded first: the recogniser is not tried after it fails.
      {"broken model", loadRequest("l3", garbage, garbage), notLoaded, detector(garbage, "gguf load error")},
      {"missing detector", loadRequest("l4", garbage, missing), notLoaded, detector(missing, "file not found")},
  };
  // A FIFO in the detector's place must be refused, not waited on for ever.
  const std::string fifo = dir.file("detector.fifo");
  // ASSERT stops the test at once if the FIFO cannot be made, since the case below depends on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back(
      {"detector is a FIFO", loadRequest("l7", garbage, fifo), notLoaded, detector(fifo, "gguf load error")});
  // Only the first case carries a sha256 field; it is refused with the digest detail and writes
  // nothing to standard error.
  cases[0].request["sha256"] = std::string(64, '0');
  // Cases that need a working detector or recogniser are only added when those files exist, so the
  // list varies from machine to machine.
  if (!vad.empty()) {
    cases.push_back({"broken recogniser, good detector", loadRequest("l5", garbage, vad), notLoaded,
                     recogniser(garbage, "gguf load error")});
    cases.push_back({"family not built", loadRequest("l8", unbuilt, vad), notLoaded,
                     recogniser(unbuilt, "gguf load error")});
    cases.push_back({"detector as recogniser", loadRequest("l6", vad, vad), notLoaded,
                     recogniser(vad, "model does not serve the requested role")});
  }
  if (!recognizer.empty())
    cases.push_back({"recogniser as detector", loadRequest("l9", recognizer, recognizer), notLoaded,
                     detector(recognizer, "model does not serve the requested role")});
  const std::string errors = dir.file("stderr.txt");
  auto helper = start(true, errors);
  std::string said;
  // Each error is awaited before the next request is sent. This keeps the standard-error lines in
  // case order, and said builds the same text in that order.
  for (const auto& c : cases) {
    const std::string id = c.request["id"];
    helper->request(c.request);
    const Json error = helper->await(id, "error");
    EXPECT_EQ(error["error"], "bad_model") << c.name;
    EXPECT_EQ(error["detail"], c.detail) << c.name;
    said += c.said;
  }
  helper->request({{"id", "s"}, {"op", "status"}});
  // After every refusal the program still reports that no model is loaded.
  EXPECT_EQ(helper->await("s", "status")["model"], false);
  expectCleanExit(*helper);
  // Read only after the program has exited, so all of its standard error has been written.
  EXPECT_EQ(contents(errors), said);
}

TEST_F(HelperProgram, KeyWatchingIsNotAllowedHereAndStoppingAlwaysWorks) {
  auto helper = start();
  helper->request({{"id", "k1"}, {"op", "keys"}, {"fn", true}, {"hold", true}});
  // Watching the Fn key is refused here, but a request with fn false still answers "keys".
  const Json refused = helper->await("k1", "error");
  EXPECT_EQ(refused["error"], "failed");
  EXPECT_EQ(refused["detail"], "Input Monitoring is not allowed");
  helper->request({{"id", "k2"}, {"op", "keys"}, {"fn", false}});
  EXPECT_FALSE(helper->await("k2", "keys").is_null());
  expectCleanExit(*helper);
}

TEST_F(HelperProgram, SpeechEndsOnceSpokenOrInterrupted) {
  auto helper = start();
  helper->request({{"id", "say"}, {"op", "speak"}, {"text", "Hi."}});
  EXPECT_FALSE(helper->await("say", "spoken").is_null());

  helper->request({{"id", "long"}, {"op", "speak"}, {"text", std::string(40, 'a') + " this goes on for a while"}});
  helper->request({{"id", "quiet"}, {"op", "hush"}});
  EXPECT_FALSE(helper->await("quiet", "hushed").is_null());
  EXPECT_FALSE(helper->await("long", "interrupted").is_null());
  // A hushed utterance's own end notice must not produce a second answer.
  helper->request({{"id", "again"}, {"op", "speak"}, {"text", "Ok."}});
  EXPECT_FALSE(helper->await("again", "spoken").is_null());
  // The long utterance gets exactly one answer, "interrupted", even though its own end notice
  // arrives later.
  size_t longAnswers = 0;
  for (const auto& m : helper->seen) longAnswers += m["id"] == "long";
  EXPECT_EQ(longAnswers, 1u);
  expectCleanExit(*helper);
}

TEST_F(HelperProgram, EndOfInputExitsAtOnceEvenWhileSpeaking) {
  auto helper = start();
  helper->request({{"id", "long"}, {"op", "speak"}, {"text", "this sentence takes a good few seconds to say out loud"}});
  helper->request({{"id", "s"}, {"op", "status"}});
  ASSERT_FALSE(helper->await("s", "status").is_null());
  helper->closeInput();
  // The limit is 2 s rather than 5, so exiting must not wait for the long sentence to finish.
  EXPECT_EQ(helper->waitExit(2s), 0);
  EXPECT_EQ(helper->rest(1s), "");  // the speech's end is never reported
}

// Flows that need a recognition model: the test kit's tiny random-weight whisper model, or the model
// ORVIK_TEST_RECOGNIZER names.
class HelperProgramFlows : public HelperProgram {
 protected:
  void SetUp() override {
    HelperProgram::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function. Without this check, the rest
    // of SetUp would run for a skipped test.
    if (IsSkipped()) return;
    std::string why;
    setup.vad = sileroModel(&why);
    if (setup.vad.empty()) GTEST_SKIP() << why;
    recordings(&why);
    if (!why.empty()) GTEST_SKIP() << why;
    const char* model = std::getenv("ORVIK_TEST_RECOGNIZER");
    // A non-empty ORVIK_TEST_RECOGNIZER takes precedence; an empty value falls back to the tiny
    // model.
    setup.recognizer = model && *model ? model : tinyRecognizer(&why);
    if (setup.recognizer.empty()) GTEST_SKIP() << why;
    // A test-process load probe: when the library cannot load the file here, the flows are skipped
    // rather than failed.
    if (!Recognizer::load(setup.recognizer, 1, 1))
      GTEST_SKIP() << "the library cannot load a recognition model yet (no recognition family built in)";
    // Random weights: assert protocol, order, reasons and timing, not text. The model says the same
    // words on both meeting lanes, so only the "others" lane keeps its lines.
    setup.meaningfulText = false;
    setup.meetingSources = {"others"};
    helper = start();
  }
  void TearDown() override {
    // Tests that have already waited for the exit reset helper, so it is not closed a second time
    // here.
    if (helper) expectCleanExit(*helper);
  }
  FlowSetup setup;
  std::unique_ptr<HelperProcess> helper;
};

TEST_F(HelperProgramFlows, DictationRunsToTheEndOfTheRecording) { dictationRunsToTheEndOfTheRecording(*helper, setup); }
TEST_F(HelperProgramFlows, CommandEndsAtThePause) { commandEndsAtThePause(*helper, setup); }
TEST_F(HelperProgramFlows, CommandWithoutSpeechEndsInSilence) { commandWithoutSpeechEndsInSilence(*helper, setup); }
TEST_F(HelperProgramFlows, StopEndsTheListen) { stopEndsTheListen(*helper, setup); }
TEST_F(HelperProgramFlows, CancelEndsTheListenWithoutFinal) { cancelEndsTheListenWithoutFinal(*helper, setup); }
TEST_F(HelperProgramFlows, MeetingHearsBothLanes) { meetingHearsBothLanes(*helper, setup); }
TEST_F(HelperProgramFlows, UnplayableSystemFileMeansSystemAudioOff) {
  meetingWithUnplayableSystemFileHasSystemAudioOff(*helper, setup);
}

TEST_F(HelperProgramFlows, FileInputNeedsTheExactFlag) {
  // Neither a flag with a value nor an upper-case spelling enables file input: the load works, but
  // listening to a file is refused with file_input_off.
  for (const char* flag : {"--allow-file-input=1", "--ALLOW-FILE-INPUT"}) {
    HelperProcess other({helperBinary(), flag});
    other.request(loadRequest("l", setup.recognizer, setup.vad));
    ASSERT_FALSE(other.await("l", "loaded").is_null());
    other.request({{"id", "f"}, {"op", "listen"}, {"purpose", "dictation"}, {"file", recordings(nullptr).sentence}});
    EXPECT_EQ(other.await("f", "error")["error"], "file_input_off") << flag;
    expectCleanExit(other);
  }
}

TEST_F(HelperProgramFlows, ListeningWithoutAMicrophoneSaysSo) {
  helper->request(loadRequest("l", setup.recognizer, setup.vad));
  ASSERT_FALSE(helper->await("l", "loaded").is_null());
  helper->request({{"id", "m"}, {"op", "listen"}, {"purpose", "command"}});
  const Json error = helper->await("m", "error");
  EXPECT_EQ(error["error"], "no_input_device");
  // Nothing is left listening: another listen starts (and is cancelled at once).
  helper->request({{"id", "m2"}, {"op", "listen"}, {"purpose", "command"}, {"file", recordings(nullptr).silence}});
  helper->request({{"id", "m2"}, {"op", "cancel"}});
  EXPECT_FALSE(helper->await("m2", "cancelled").is_null());
}

TEST_F(HelperProgramFlows, ARecordingThatCannotBePlayedSaysWhyOnStandardError) {
  TempDir dir;
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not audio at all";
  const std::string missing = dir.file("missing.wav");
  const std::string errors = dir.file("stderr.txt");
  auto other = start(true, errors);
  other->request(loadRequest("l", setup.recognizer, setup.vad));
  ASSERT_FALSE(other->await("l", "loaded").is_null());
  // A missing file and a text file both fail with the same answer; only standard error tells them
  // apart, in request order.
  for (const std::string& file : {missing, text}) {
    other->request({{"id", "f"}, {"op", "listen"}, {"purpose", "dictation"}, {"file", file}});
    const Json error = other->await("f", "error");
    EXPECT_EQ(error["error"], "failed") << file;
    EXPECT_EQ(error["detail"], "the microphone could not start") << file;
  }
  expectCleanExit(*other);
  const std::string cannot = "orvik-voice: cannot listen to the file ";
  EXPECT_EQ(contents(errors), cannot + missing + ": No such file or directory\n" + cannot + text +
                                  ": not audio libsndfile can read (Format not recognised.)\n");
}

TEST_F(HelperProgramFlows, EndOfInputDuringAMeetingExitsAtOnce) {
  helper->request(loadRequest("l", setup.recognizer, setup.vad));
  ASSERT_FALSE(helper->await("l", "loaded").is_null());
  const auto& rec = recordings(nullptr);
  helper->request({{"id", "m"}, {"op", "meeting.start"}, {"file", rec.long_}, {"systemFile", rec.long_}});
  ASSERT_FALSE(helper->await("m", "meeting_system").is_null());
  helper->closeInput();
  EXPECT_EQ(helper->waitExit(2s), 0);
  // Any output left after the exit must contain no meeting_ended event.
  EXPECT_EQ(helper->rest(1s).find("\"meeting_ended\""), std::string::npos);
  // The program has already exited, so helper is dropped to keep TearDown from closing and waiting
  // again.
  helper.reset();
}

TEST_F(HelperProgramFlows, EndOfInputWhileListeningExitsWithoutFinal) {
  helper->request(loadRequest("l", setup.recognizer, setup.vad));
  ASSERT_FALSE(helper->await("l", "loaded").is_null());
  helper->request({{"id", "d"}, {"op", "listen"}, {"purpose", "dictation"}, {"file", recordings(nullptr).long_}});
  // Waits until speech has been heard, so input closes mid-listen rather than before the listen
  // starts.
  ASSERT_FALSE(helper->await("d", "speech").is_null());
  helper->closeInput();
  EXPECT_EQ(helper->waitExit(5s), 0);
  EXPECT_EQ(helper->rest(1s).find("\"final\""), std::string::npos);
  helper.reset();
}

}  // namespace
}  // namespace orvik_voice::testing
