// The helper's engine and platform together, inside the test: real file input, the real voice-activity
// model and the real queues, with only the recogniser scripted (it answers a different word per run).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>

#include "Flows.h"
#include "VoiceCore/engine/Engine.h"
#include "model/Transcriber.h"
#include "model/VoiceDetector.h"
#include "orvik/text.h"
#include "platform/RealPlatform.h"
#include "speech/Synthesizer.h"

namespace orvik_voice::testing {
namespace {

// Recognition that ignores its audio, language, hint and draft flag. It always answers status 0
// with the next word from an eight-word cycle. runs_ keeps counting across every run of the whole
// program, so two runs in a row never give the same word.
class WordPerRun : public Recognition {
 public:
  const std::set<std::string>& languages() const override { return languages_; }
  std::pair<int, std::string> run(std::span<const float>, const std::optional<std::string>&, const std::string&,
                                  bool) override {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    // With eight entries the index wraps: call 0 gives "alpha", call 7 gives "hotel", and call 9
    // gives "bravo" (9 % 8 = 1).
    return {0, words[runs_++ % 8]};
  }

 private:
  std::set<std::string> languages_;
  size_t runs_ = 0;
};

// Reports each utterance as finished, not interrupted, from inside speak() and with the same
// utterance number. No time passes and no sound is made.
class SilentSynthesizer : public Synthesizer {
 public:
  void speak(std::uint64_t utterance, const std::string&, const std::optional<std::string>&, Finished f) override {
    f(utterance, false);
  }
  void stopSpeaking() override {}
};

// One engine for the whole program, never torn down, like the helper's own.
class InProcessHelper : public HelperChannel {
 public:
  // Allocated with new and never deleted, so its destructor never runs. Every test fixture talks
  // to this one engine, and the engine's state carries over from one test to the next.
  static InProcessHelper& shared() {
    static auto* helper = new InProcessHelper();
    return *helper;
  }

  // Splits the bytes at each '\n' and hands every non-blank line to the engine in order. A last
  // line without a newline still counts. Example "a\n\nb": "a" is sent, at becomes 2; the empty
  // line is skipped, at becomes 3; find fails, so end is 4 and "b" is sent.
  void send(const std::string& bytes) override {
    size_t at = 0;
    while (at < bytes.size()) {
      size_t end = bytes.find('\n', at);
      if (end == std::string::npos) end = bytes.size();
      std::string line = bytes.substr(at, end - at);
      at = end + 1;
      if (orvik::text::trimSpaces(line).empty()) continue;
      // The line is captured by value because the task runs later on engineQueue_, after this loop
      // has moved on. engine_ is only used on that queue.
      engineQueue_.async([this, line] { engine_->handle(line); });
    }
  }

  // Waits up to timeout for the engine's next message and returns nullopt if none comes. Messages
  // leave in the order the engine produced them.
  std::optional<Json> next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !lines_.empty(); })) return std::nullopt;
    Json m = lines_.front();
    lines_.pop_front();
    return m;
  }

 private:
  // Wires the real platform with real file input and the real voice-activity model. Only the
  // recogniser comes from a factory that ignores the model path and its int, and builds a
  // WordPerRun.
  InProcessHelper() {
    RealPlatform::Parts parts;
    parts.loadModel = [](const std::string& path, const std::string& vad, orvik::DispatchQueue& reply) {
      return Transcriber::load(
          path, vad, reply, [](const std::string&, int) { return std::make_unique<WordPerRun>(); },
          [](const std::string& file) -> std::shared_ptr<voicecore::SpeechDetector> {
            return VoiceDetector::load(file);
          });
    };
    parts.makeSynthesizer = [] { return std::make_unique<SilentSynthesizer>(); };
    parts.keyTap = std::make_unique<UnavailableKeyTap>();
    parts.systemTaps = std::make_unique<NoSystemAudioTaps>();
    platform_ = std::make_shared<RealPlatform>(engineQueue_, mainQueue_, true, std::move(parts));
    // The engine's reply callback encodes each message, parses it back into Json and queues it
    // under mutex_. It then wakes any next() waiting on the test thread.
    engine_ = voicecore::Engine::make(platform_, voicecore::ListenRules{}, systemUptime,
                                      [this](const std::optional<std::string>& id, const voicecore::Message& m) {
                                        auto json = Json::parse(voicecore::encode(id, m));
                                        {
                                          std::lock_guard lock(mutex_);
                                          lines_.push_back(std::move(json));
                                        }
                                        arrived_.notify_all();
                                      });
  }

  // Members are initialised in declaration order, so both queues exist before the constructor body
  // hands them to RealPlatform and the engine.
  orvik::DispatchQueue engineQueue_{"test.engine"};
  orvik::DispatchQueue mainQueue_{"test.main"};
  std::shared_ptr<RealPlatform> platform_;
  std::shared_ptr<voicecore::Engine> engine_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Json> lines_;
};

class InProcessFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    setup.vad = sileroModel(&why);
    if (setup.vad.empty()) GTEST_SKIP() << why;
    recordings(&why);
    if (!why.empty()) GTEST_SKIP() << why;
    // Static, so the directory and the file in it last for the whole program, like the shared
    // helper that may be asked to load it.
    static TempDir dir;
    setup.recognizer = dir.file("scripted-recognizer.bin");
    // The load request needs a real file to name; its contents never matter because the factory
    // ignores the path.
    std::ofstream(setup.recognizer) << "the scripted recogniser ignores this file";
    // Each run gives a new word, so the flows can check the text itself, and the lines from the
    // "you" and "others" lanes stay distinct.
    setup.meaningfulText = true;
    setup.meetingSources = {"you", "others"};
    // The helper is shared, so answers seen by an earlier test are cleared here before the flow
    // starts counting.
    helper().seen.clear();
  }
  static InProcessHelper& helper() { return InProcessHelper::shared(); }
  FlowSetup setup;
};

TEST_F(InProcessFlows, DictationRunsToTheEndOfTheRecording) { dictationRunsToTheEndOfTheRecording(helper(), setup); }
TEST_F(InProcessFlows, CommandEndsAtThePause) { commandEndsAtThePause(helper(), setup); }
TEST_F(InProcessFlows, CommandWithoutSpeechEndsInSilence) { commandWithoutSpeechEndsInSilence(helper(), setup); }
TEST_F(InProcessFlows, StopEndsTheListen) { stopEndsTheListen(helper(), setup); }
TEST_F(InProcessFlows, CancelEndsTheListenWithoutFinal) { cancelEndsTheListenWithoutFinal(helper(), setup); }
TEST_F(InProcessFlows, MeetingHearsBothLanes) { meetingHearsBothLanes(helper(), setup); }
TEST_F(InProcessFlows, UnplayableSystemFileMeansSystemAudioOff) {
  meetingWithUnplayableSystemFileHasSystemAudioOff(helper(), setup);
}

}  // namespace
}  // namespace orvik_voice::testing
