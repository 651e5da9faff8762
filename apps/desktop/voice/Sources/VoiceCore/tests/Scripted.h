/*
 * Test doubles for the engine's seams and a harness that wires them together. ManualQueue stands
 * in for the executor and keeps every posted task until the test drains it. ScriptedPlatform
 * records each call and keeps its callbacks, and its delivery methods post those callbacks to the
 * same queue. ScriptedModel reads speech probability from the audio itself and holds
 * transcriptions until complete is called. EngineHarness builds the Engine over these with a clock
 * the test can set, and keeps each answer as the encoded line. A test first scripts a delivery and
 * then drains, so effects show up only after the drain.
 */
#pragma once
// Scripted doubles of the engine's seams. Every callback is posted to a manual queue and runs only when
// the test drains it; transcriptions complete, in call order, when the test says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VoiceCore/engine/Engine.h"
#include "VoiceCore/seams/Executor.h"
#include "VoiceCore/seams/Platform.h"
#include "VoiceCore/seams/SpeechModel.h"

namespace voicecore::testing {

class ManualQueue : public Executor {
 public:
  void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  // The delay is ignored: timed tasks run at the next drain, in the order they were posted.
  void postAfter(double, std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  // Each task is removed before it runs, so tasks it posts go to the back, and drain returns only
  // when none are left; a task that keeps posting itself never lets drain return.
  void drain() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  // True when nothing is waiting, which lets a test check that an action left no follow-on work.
  bool idle() const { return tasks_.empty(); }

 private:
  std::deque<std::function<void()>> tasks_;
};

// A frame whose every sample is `value`; the scripted detectors read the first sample as the
// frame's speech probability, so a test writes its speech pattern straight into the audio.
inline std::vector<float> frames(float value, std::size_t count = 1) {
  // count frames, each of ListenRules::frameSamples samples, all equal to value; frames(0.9f, 3)
  // is three frames that the scripted detectors score 0.9.
  return std::vector<float>(count * ListenRules::frameSamples, value);
}

// An empty frame scores 0.
inline float probabilityOf(std::span<const float> frame) { return frame.empty() ? 0.0f : frame[0]; }

class ScriptedDetector : public SpeechDetector {
 public:
  void reset() override {}
  float probability(std::span<const float> frame) override { return probabilityOf(frame); }
};

struct TranscribeCall {
  std::vector<float> samples;
  std::string language;
  std::string hint;
  bool draft = false;
  SpeechModel::Done done;
};

class ScriptedModel : public SpeechModel {
 public:
  explicit ScriptedModel(ManualQueue& queue) : queue_(queue) {}

  // Counts every call; with failDetectorAt = 2 the second call returns null and all others
  // succeed.
  std::shared_ptr<SpeechDetector> makeDetector() override {
    ++detectorsMade;
    if (detectorsMade == failDetectorAt) return nullptr;
    return std::make_shared<ScriptedDetector>();
  }
  void resetDetector() override { ++resets; }
  // probabilityCalls lets a test check how often the model's own detector was asked.
  float probability(std::span<const float> frame) override {
    ++probabilityCalls;
    return probabilityOf(frame);
  }
  void transcribe(std::vector<float> samples, const std::string& language, const std::string& hint, bool draft,
                  Done done) override {
    if (answerAtOnce) {  // breaks the queue rule on purpose: the engine must cope with it too
      done(*answerAtOnce);
      return;
    }
    // The call is kept with its callback until the test completes it.
    calls.push_back({std::move(samples), language, hint, draft, std::move(done)});
  }

  // Completes the oldest outstanding transcription (completions come back in call order).
  void complete(const std::string& text) {
    // On failure this assertion returns from complete without touching the queue.
    ASSERT_FALSE(calls.empty()) << "no transcription to complete";
    auto call = std::move(calls.front());
    calls.pop_front();
    // The answer is posted rather than called, so it runs at the next drain, as the queue rule for
    // callbacks requires.
    queue_.post([done = std::move(call.done), text] { done(text); });
  }
  std::size_t outstanding() const { return calls.size(); }
  // Looks only at the oldest call, the one complete answers next.
  bool nextIsDraft() const { return !calls.empty() && calls.front().draft; }

  std::deque<TranscribeCall> calls;
  int resets = 0;
  int probabilityCalls = 0;
  int detectorsMade = 0;
  int failDetectorAt = 0;  // 1-based; 0 never fails
  std::optional<std::string> answerAtOnce;

 private:
  ManualQueue& queue_;
};

class ScriptedPlatform : public Platform {
 public:
  explicit ScriptedPlatform(ManualQueue& queue) : queue_(queue) {}

  bool fileInputAllowed() const override { return allowFiles; }
  HelperStatus status() override { return statusValue; }
  // Records "path|vad" and hands out queued models in order; an empty queue returns null, which
  // plays a load that fails.
  std::shared_ptr<SpeechModel> loadModel(const std::string& path, const std::string& vad) override {
    loadedPaths.push_back(path + "|" + vad);
    if (nextModels.empty()) return nullptr;
    auto model = nextModels.front();
    nextModels.pop_front();
    return model;
  }
  std::optional<ErrorCode> startInput(const std::optional<std::string>& file, Frames onFrames,
                                      std::function<void()> onEnd) override {
    ++inputStarts;
    inputFile = file;
    // On failure the callbacks are not stored, so later mic or micEnd calls deliver nothing.
    if (inputFailure) return inputFailure;
    onMic_ = std::move(onFrames);
    onMicEnd_ = std::move(onEnd);
    return std::nullopt;
  }
  // Only counts; the stored callbacks stay, so mic() after a stop still delivers frames to the
  // engine.
  void stopInput() override { ++inputStops; }
  // Never reports state from inside this call; a test sends state with systemState.
  void startSystemAudio(const std::optional<std::string>& file, Frames onFrames,
                        std::function<void(bool)> onState) override {
    ++systemStarts;
    systemFile = file;
    onSystem_ = std::move(onFrames);
    onSystemState_ = std::move(onState);
  }
  void stopSystemAudio() override { ++systemStops; }
  void speak(const std::string& text, const std::optional<std::string>& voice,
             std::function<void(bool)> done) override {
    // Recorded as "text|voice", or just the text when no voice is given.
    spoken.push_back(text + (voice ? "|" + *voice : ""));
    speeches.push_back(std::move(done));
  }
  void hush() override {
    ++hushes;
    // Every pending speech is answered as interrupted, then forgotten, so a later finishSpeech
    // does not answer it again.
    for (auto& done : speeches) queue_.post([done = std::move(done)] { done(true); });
    speeches.clear();
  }
  bool watchKeys(bool fn, bool hold, std::function<void(KeyEvent)> onKey) override {
    watched.push_back({fn, hold});
    onKey_ = std::move(onKey);
    // The callback is kept even when keysAllowed is false, so key() still reaches the engine.
    return keysAllowed;
  }

  // Scripted deliveries, posted to the queue.
  void mic(std::vector<float> chunk) { post(onMic_, std::move(chunk)); }
  void system(std::vector<float> chunk) { post(onSystem_, std::move(chunk)); }
  void micEnd() {
    // The stored callback is kept after posting, so repeated calls deliver the end more than once.
    if (onMicEnd_) queue_.post(onMicEnd_);
  }
  void systemState(bool on) {
    // Captures a copy, so replacing the callback later does not change deliveries already posted.
    if (onSystemState_) queue_.post([f = onSystemState_, on] { f(on); });
  }
  void key(KeyEvent event) {
    if (onKey_) queue_.post([f = onKey_, event] { f(event); });
  }
  void finishSpeech() {
    // Pending speeches end as not interrupted and are cleared.
    for (auto& done : speeches) queue_.post([done = std::move(done)] { done(false); });
    speeches.clear();
  }

  bool allowFiles = false;
  bool keysAllowed = true;
  std::optional<ErrorCode> inputFailure;
  // Claims a model so that tests see the engine put its own answer in its place.
  HelperStatus statusValue{"granted", true, true, "do_nothing", "arm64", true};
  std::deque<std::shared_ptr<SpeechModel>> nextModels;
  std::vector<std::string> loadedPaths;
  std::optional<std::string> inputFile, systemFile;
  std::vector<std::string> spoken;
  std::vector<std::function<void(bool)>> speeches;
  std::vector<std::pair<bool, bool>> watched;
  // Call counters that tests compare against expected starts and stops.
  int inputStarts = 0, inputStops = 0, systemStarts = 0, systemStops = 0, hushes = 0;

 private:
  void post(const Frames& target, std::vector<float> chunk) {
    // Nothing is posted when no callback was registered, so deliveries before a start are dropped.
    if (target) queue_.post([target, chunk = std::move(chunk)] { target(chunk); });
  }

  ManualQueue& queue_;
  Frames onMic_, onSystem_;
  std::function<void()> onMicEnd_;
  std::function<void(bool)> onSystemState_;
  std::function<void(KeyEvent)> onKey_;
};

// An engine over the scripted seams that records every answer line as it would go out.
class EngineHarness {
 public:
  // The clock lambda reads now, so a test moves time by assigning now between sends; every answer
  // is encoded at once, so lines holds exactly what would go out. queue must be declared before
  // platform, whose initializer binds a reference to it.
  EngineHarness() {
    engine = Engine::make(
        platform, ListenRules{}, [this] { return now; },
        [this](const std::optional<std::string>& id, const Message& message) { lines.push_back(encode(id, message)); });
  }

  void send(const std::string& line) {
    // handle runs as a queued task, as it would under a real executor, and everything it causes
    // has run by the time send returns.
    queue.post([this, line] { engine->handle(line); });
    queue.drain();
  }
  void drain() { queue.drain(); }

  // Lines emitted since the last call, without level lines.
  std::vector<std::string> take(bool withLevels = false) {
    std::vector<std::string> out;
    for (auto& line : lines)
      if (withLevels || line.find("\"event\":\"level\"") == std::string::npos) out.push_back(std::move(line));
    lines.clear();
    return out;
  }

  // Writes a model file and loads it; the platform hands back `model`.
  std::shared_ptr<ScriptedModel> loadModel() {
    // The model is queued before the load line so loadModel hands it out for this request.
    auto model = std::make_shared<ScriptedModel>(queue);
    platform->nextModels.push_back(model);
    send(R"({"id":"load","op":"load","path":")" + modelFile() + R"(","sha256":")" + kModelDigest +
         R"(","vad":"vad.bin"})");
    // Also drains the loaded line, so a test starts from an empty line list.
    EXPECT_EQ(take(), std::vector<std::string>{R"({"event":"loaded","id":"load"})"});
    return model;
  }

  // A model file holding "abc"; removed with the harness.
  std::string modelFile() {
    // The name combines the process id, suite and test names, so tests running at the same time
    // never share a file.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto path = std::filesystem::temp_directory_path() / ("voicecore-model-" + std::to_string(::getpid()) + "-" +
                                                               test->test_suite_name() + "-" + test->name() + ".bin");
    // Binary mode writes exactly these three bytes, with no newline translation.
    std::ofstream(path, std::ios::binary) << "abc";
    written_.push_back(path);
    return path.string();
  }
  // The digest the harness sends with its load request for the file written by modelFile.
  static constexpr const char* kModelDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

  ManualQueue queue;
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>(queue);
  double now = 100.0;
  std::vector<std::string> lines;
  std::shared_ptr<Engine> engine;

  ~EngineHarness() {
    // The error_code overload keeps removal from throwing in the destructor when a file is already
    // gone.
    std::error_code ignored;
    for (const auto& path : written_) std::filesystem::remove(path, ignored);
  }

 private:
  std::vector<std::filesystem::path> written_;
};

}  // namespace voicecore::testing
