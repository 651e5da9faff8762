// The speech model binding over a scripted recogniser: padding, languages, the CPU retry, order.
#include <gtest/gtest.h>

#include <atomic>

#include "Support.h"
#include "model/Recognizer.h"
#include "model/Transcriber.h"

namespace orvik_voice {
namespace {

using testing::Inbox;

// One record per recogniser run: the back-end that ran it, how many samples it got, its last
// sample (which tells zero padding from the 0.5 audio), and the language it was passed.
struct Run {
  int backend;
  size_t samples;
  float lastSample;
  std::optional<std::string> language;
};

// Shared by the load factories, every recogniser and detector, and the test; `mutex` guards the
// writes to `runs` and `loads`.
struct Script {
  std::mutex mutex;
  std::set<std::string> languages;
  std::vector<int> statuses;  // status of each run in turn; 0 once used up
  std::vector<Run> runs;
  std::vector<int> loads;     // back-end of each load
  bool failLoadOnCpu = false;
  bool failDetector = false;
  std::atomic<int> released{0};  // recognisers and detectors destroyed
};

class ScriptedRecognition : public Recognition {
 public:
  ScriptedRecognition(std::shared_ptr<Script> s, int backend) : s_(std::move(s)), backend_(backend) {}
  ~ScriptedRecognition() override { ++s_->released; }
  const std::set<std::string>& languages() const override { return s_->languages; }
  std::pair<int, std::string> run(std::span<const float> samples, const std::optional<std::string>& language,
                                  const std::string&, bool) override {
    std::lock_guard lock(s_->mutex);
    // n counts runs across every recogniser of this script, so `statuses` and the "run n" texts
    // keep counting across rebuilds.
    const size_t n = s_->runs.size();
    s_->runs.push_back({backend_, samples.size(), samples.empty() ? 0 : samples.back(), language});
    // For example, with statuses {8, 13}, run 0 returns 8, run 1 returns 13, and run 2 and every
    // later run return 0.
    const int status = n < s_->statuses.size() ? s_->statuses[n] : 0;
    if (status != 0) return {status, ""};
    // CPU recognisers mark their text, as in "run 1 cpu", so the test can see which back-end
    // answered.
    return {0, "run " + std::to_string(n) + (backend_ == Transcriber::kBackendCpu ? " cpu" : "")};
  }

 private:
  std::shared_ptr<Script> s_;
  int backend_;
};

class SilentDetector : public voicecore::SpeechDetector {
 public:
  explicit SilentDetector(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~SilentDetector() override { ++s_->released; }
  void reset() override {}
  float probability(std::span<const float>) override { return 0.25f; }

 private:
  std::shared_ptr<Script> s_;
};

class TranscriberTest : public ::testing::Test {
 protected:
  // Both factories capture the script that is current at load time, so each Transcriber loaded
  // after `script` is replaced uses the new one.
  std::shared_ptr<Transcriber> load() {
    return Transcriber::load(
        "model.gguf", "vad.gguf", reply,
        [s = script](const std::string&, int backend) -> std::unique_ptr<Recognition> {
          std::lock_guard lock(s->mutex);
          s->loads.push_back(backend);
          // The back-end is recorded before a CPU load fails, so a failed rebuild still shows in
          // `loads`.
          if (backend == Transcriber::kBackendCpu && s->failLoadOnCpu) return nullptr;
          return std::make_unique<ScriptedRecognition>(s, backend);
        },
        [s = script](const std::string&) -> std::shared_ptr<voicecore::SpeechDetector> {
          if (s->failDetector) return nullptr;
          return std::make_shared<SilentDetector>(s);
        });
  }
  // Sends each (sample count, language) pair as a buffer of 0.5 values, then waits for one text
  // per call.
  std::vector<std::string> transcribeAll(Transcriber& t, const std::vector<std::pair<size_t, std::string>>& calls) {
    Inbox<std::string> texts;
    for (const auto& [samples, language] : calls)
      t.transcribe(std::vector<float>(samples, 0.5f), language, "hint", false,
                   [&texts, this](std::string text) {
                     EXPECT_TRUE(reply.isCurrent());
                     texts.put(std::move(text));
                   });
    EXPECT_TRUE(texts.waitFor(calls.size()));
    // Draining `reply` lets the last callback return before the local `texts` is read and goes out
    // of scope.
    reply.sync([] {});
    return texts.items();
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  orvik::DispatchQueue reply{"test.engine"};
};

TEST_F(TranscriberTest, ShortUtterancesArePaddedWithTrailingSilence) {
  auto t = load();
  ASSERT_TRUE(t);
  // 8000 samples are padded with zeros up to 17600 (last sample 0), 17600 is left as it is (last
  // sample 0.5), and 20000 is longer and passes unchanged.
  transcribeAll(*t, {{8000, "en"}, {17600, "en"}, {20000, "en"}});
  ASSERT_EQ(script->runs.size(), 3u);
  EXPECT_EQ(script->runs[0].samples, 17600u);
  EXPECT_EQ(script->runs[0].lastSample, 0.0f);
  EXPECT_EQ(script->runs[1].samples, 17600u);
  EXPECT_EQ(script->runs[1].lastSample, 0.5f);
  EXPECT_EQ(script->runs[2].samples, 20000u);
}

TEST_F(TranscriberTest, LanguageIsPassedOnlyWhenTheModelKnowsIt) {
  struct Case {
    std::set<std::string> declared;
    std::string asked;
    std::optional<std::string> passed;
  };
  // A language the model doesn't declare is dropped, a declared one is passed on, and a model that
  // declares none is passed whatever is asked.
  const Case cases[] = {{{"en", "de"}, "fr", std::nullopt}, {{"en", "de"}, "de", "de"}, {{}, "fr", "fr"}};
  for (const auto& c : cases) {
    // A fresh script per case, so runs.at(0) is that case's only run.
    script = std::make_shared<Script>();
    script->languages = c.declared;
    auto t = load();
    ASSERT_TRUE(t);
    transcribeAll(*t, {{16000, c.asked}});
    EXPECT_EQ(script->runs.at(0).language, c.passed) << c.asked;
  }
}

TEST_F(TranscriberTest, ResultsArriveInCallOrderOnTheReplyQueue) {
  auto t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(transcribeAll(*t, {{100, "en"}, {200, "en"}, {300, "en"}}),
            (std::vector<std::string>{"run 0", "run 1", "run 2"}));
  // With every status 0 there is one load on kBackendAuto and no rebuild.
  EXPECT_EQ(script->loads, std::vector<int>{Transcriber::kBackendAuto});
}

TEST_F(TranscriberTest, ABackendErrorRebuildsOnTheCpuAndLaterRunsStayThere) {
  // Run 0 fails with kBackendError, so a CPU recogniser is loaded and answers as run 1; the second
  // call stays on it as run 2.
  script->statuses = {Transcriber::kBackendError};
  auto t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(transcribeAll(*t, {{100, "en"}, {100, "en"}}), (std::vector<std::string>{"run 1 cpu", "run 2 cpu"}));
  EXPECT_EQ(script->loads, (std::vector<int>{Transcriber::kBackendAuto, Transcriber::kBackendCpu}));
}

TEST_F(TranscriberTest, ARetryThatFailsAgainGivesEmptyTextAndTheNextErrorRebuildsAgain) {
  // Call one: run 0 returns 8, a CPU rebuild follows, and run 1 returns 8 again, giving "". Call
  // two: run 2 returns 8, which leads to another CPU rebuild, and run 3 returns 0, giving "run 3
  // cpu".
  script->statuses = {8, 8, 8, 0};
  auto t = load();
  ASSERT_TRUE(t);
  EXPECT_EQ(transcribeAll(*t, {{100, "en"}, {100, "en"}}), (std::vector<std::string>{"", "run 3 cpu"}));
  EXPECT_EQ(script->loads, (std::vector<int>{0, 1, 1}));
}

TEST_F(TranscriberTest, FailuresWithoutARebuildGiveEmptyText) {
  script->statuses = {8, 13};
  script->failLoadOnCpu = true;
  auto t = load();
  ASSERT_TRUE(t);
  // The failed rebuild keeps the first recogniser; another status is not retried.
  EXPECT_EQ(transcribeAll(*t, {{100, "en"}, {100, "en"}, {100, "en"}}),
            (std::vector<std::string>{"", "", "run 2"}));
  // Call one's rebuild attempt is the only CPU load; status 13 in call two leads to no load at
  // all.
  EXPECT_EQ(script->loads, (std::vector<int>{0, 1}));
}

TEST_F(TranscriberTest, LoadingFailsWhenEitherFileFails) {
  script->failDetector = true;
  EXPECT_FALSE(load());
  EXPECT_TRUE(script->loads.empty());  // the detector is loaded first
}

TEST_F(TranscriberTest, AReplacedModelStillAnswersWhatWasQueued) {
  auto t = load();
  ASSERT_TRUE(t);
  Inbox<std::string> texts;
  // Empty callback text is never expected here: the single run answers "run 0".
  t->transcribe(std::vector<float>(100), "en", "", true, [&](std::string text) { texts.put(text); });
  // The test drops its only reference while the work is still queued.
  t.reset();
  ASSERT_TRUE(texts.waitFor(1));
  reply.sync([] {});
  EXPECT_EQ(texts.items(), std::vector<std::string>{"run 0"});
  // Once its last answer is in, nothing keeps the replaced model: recogniser and detector are freed.
  EXPECT_EQ(script->released.load(), 2);
}

TEST(RecognitionThreads, LeavesOneProcessorFreeAndNeverExceedsFour) {
  // For example, 5 processors give 4 threads, 16 are still capped at 4, and 0 processors still
  // give 1.
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {16, 4}};
  for (const auto& [processors, threads] : cases) EXPECT_EQ(recognitionThreads(processors), threads) << processors;
}

}  // namespace
}  // namespace orvik_voice
