// System-audio capture: one state report per live start, none for a stale one.
#include <gtest/gtest.h>

#include <future>

#include "Support.h"
#include "systemaudio/SystemAudio.h"

namespace orvik_voice {
namespace {

using testing::Inbox;

// Opening blocks until the test releases it, so a start can be overtaken while it opens.
class GatedTaps : public TapSource {
 public:
  // State shared between the taps object, which SystemAudio owns, and the test, which keeps its
  // own pointer to read and drive it.
  struct Shared {
    std::mutex mutex;
    std::vector<std::shared_ptr<std::promise<bool>>> gates;  // one per open; the value says whether it runs
    // These are atomics because opens block off the test thread and stops may run there too.
    std::atomic<int> opened{0}, stopped{0};
    // The onSamples of the latest open, which the test calls to feed samples as if the tap had
    // captured them.
    std::function<void(std::vector<float>)> lastSink;
  };
  class Handle : public TapHandle {
   public:
    explicit Handle(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Counts each call, so repeated stops on one handle each add one.
    void stop() override { ++s_->stopped; }
    std::shared_ptr<Shared> s_;
  };
  explicit GatedTaps(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  bool supported() override { return true; }
  Opened open(std::function<void(std::vector<float>)> onSamples) override {
    // The promise is registered under the lock, but the wait below happens outside it, so that
    // release can take the lock to fulfil it.
    std::shared_future<bool> gate;
    {
      std::lock_guard lock(s_->mutex);
      auto promise = std::make_shared<std::promise<bool>>();
      gate = promise->get_future().share();
      s_->gates.push_back(promise);
    }
    // The opening thread blocks here until release sets a value for this open, and that value
    // becomes the returned `runs`.
    const bool runs = gate.get();
    ++s_->opened;
    s_->lastSink = std::move(onSamples);
    // A handle is returned even when `runs` is false, so stops of failed opens are counted too.
    return {std::make_shared<Handle>(s_), runs};
  }
  void release(size_t index, bool runs) {
    // Polls every millisecond until open number `index` has registered its gate, since that open
    // may not have started yet.
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->gates.size() > index) {
          s_->gates[index]->set_value(runs);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::shared_ptr<Shared> s_;
};

class SystemAudioTest : public ::testing::Test {
 protected:
  ~SystemAudioTest() override { settle(); }
  void settle() {
    // The sleep gives work off the queue, such as opens that have just been released, time to post
    // back before the queue is drained.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.sync([] {});
  }
  // For example, state("b") called with false puts "b:off" into `states`.
  std::function<void(bool)> state(const std::string& name) {
    return [this, name](bool on) { states.put(name + (on ? ":on" : ":off")); };
  }

  orvik::DispatchQueue queue{"test.engine"};
  Inbox<std::string> states;
  Inbox<size_t> frames;
  // Keeps only the size of each delivered frame.
  FramesCallback onFrames = [this](std::span<const float> s) { frames.put(s.size()); };
};

TEST_F(SystemAudioTest, WithoutTapsItReportsOffOnceAndAfterStartReturns) {
  SystemAudio audio(std::make_unique<NoSystemAudioTaps>());
  EXPECT_FALSE(audio.supported());
  size_t duringCall = 99;
  queue.sync([&] {
    audio.start(queue, onFrames, state("a"));
    // This is read inside the same block as start, so a count of 0 means start returned without
    // reporting on the spot.
    duringCall = states.items().size();
  });
  ASSERT_TRUE(states.waitFor(1));
  settle();
  EXPECT_EQ(duringCall, 0u);
  EXPECT_EQ(states.items(), std::vector<std::string>{"a:off"});
}

TEST_F(SystemAudioTest, ARunningTapDeliversFramesAndStopReleasesIt) {
  auto shared = std::make_shared<GatedTaps::Shared>();
  auto taps = std::make_unique<GatedTaps>(shared);
  // A raw pointer is kept before the unique_ptr moves into `audio`, so the test can still release
  // gates.
  auto* gates = taps.get();
  SystemAudio audio(std::move(taps));
  queue.sync([&] { audio.start(queue, onFrames, state("a")); });
  gates->release(0, true);
  ASSERT_TRUE(states.waitFor(1));
  // 160 samples are pushed through the sink that the open captured, and one frame size should
  // arrive at onFrames.
  shared->lastSink(std::vector<float>(160, 0.1f));
  ASSERT_TRUE(frames.waitFor(1));
  queue.sync([&] { audio.stop(); });
  settle();
  EXPECT_EQ(states.items(), std::vector<std::string>{"a:on"});
  EXPECT_EQ(shared->stopped.load(), 1);
}

TEST_F(SystemAudioTest, AStartOvertakenByStopOrAnotherStartReportsNothing) {
  auto shared = std::make_shared<GatedTaps::Shared>();
  auto taps = std::make_unique<GatedTaps>(shared);
  auto* gates = taps.get();
  SystemAudio audio(std::move(taps));
  // All three calls are in one block on `queue`, so both opens are still blocked when the stop and
  // the second start happen.
  queue.sync([&] {
    audio.start(queue, onFrames, state("a"));
    audio.stop();
    audio.start(queue, onFrames, state("b"));
  });
  // Open 0 runs, but its start is stale, so it reports nothing and is stopped; open 1 fails, which
  // gives "b:off".
  gates->release(0, true);
  gates->release(1, false);
  ASSERT_TRUE(states.waitFor(1));
  settle();
  EXPECT_EQ(states.items(), std::vector<std::string>{"b:off"});
  // Both opens return in spite of being overtaken.
  EXPECT_EQ(shared->opened.load(), 2);
  // The stale running tap is released once; the failed one at once and again on the work queue
  // (stopping twice is harmless).
  EXPECT_EQ(shared->stopped.load(), 3);
}

}  // namespace
}  // namespace orvik_voice
