// The Fn-key monitor over a scripted key tap.
#include <gtest/gtest.h>

#include "keys/KeyMonitor.h"

namespace orvik_voice {
namespace {

using voicecore::KeyEvent;
using Type = KeyTapEvent::Type;

// Records every call in a Log shared with the fixture. The fixture can still read and steer the
// tap after the tap has been moved into the monitor.
class ScriptedTap : public KeyTap {
 public:
  struct Log {
    bool allowed = true;
    bool installable = true;
    int requests = 0, installs = 0, removes = 0, enables = 0;
    Observer observer;
  };
  explicit ScriptedTap(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  bool mayListen() override { return log_->allowed; }
  void requestListen() override { ++log_->requests; }
  bool install(Observer observe) override {
    // When installable is false, install fails without counting an install or keeping the
    // observer.
    if (!log_->installable) return false;
    ++log_->installs;
    log_->observer = std::move(observe);
    return true;
  }
  void enable() override { ++log_->enables; }
  void remove() override {
    ++log_->removes;
    // Dropping the observer makes later fn() and event() calls deliver nothing, which is how the
    // tests see a watch has ended.
    log_->observer = nullptr;
  }

 private:
  std::shared_ptr<Log> log_;
};

class KeyMonitorTest : public ::testing::Test {
 protected:
  // log and now are declared before monitor, so both exist when the tap and the clock lambda are
  // handed to it.
  KeyMonitorTest() : monitor(std::make_unique<ScriptedTap>(log), [this] { return now; }) {}

  // Sends a flagsChanged event for the Fn key code: the Fn flag on a press, 0 on a release. It
  // only reaches the monitor while a tap is installed.
  void fn(bool down, double at) {
    now = at;
    if (log->observer) log->observer({Type::flagsChanged, KeyMonitor::kFnKeyCode, down ? KeyMonitor::kFnFlag : 0});
  }
  void event(KeyTapEvent e, double at) {
    now = at;
    if (log->observer) log->observer(e);
  }
  std::function<void(KeyEvent)> collect() {
    return [this](KeyEvent e) { events.push_back(e); };
  }

  std::shared_ptr<ScriptedTap::Log> log = std::make_shared<ScriptedTap::Log>();
  double now = 0;
  KeyMonitor monitor;
  std::vector<KeyEvent> events;
};

// Two quick Fn presses, starting 0.3 s apart, with a letter key, give exactly one fnTwice.
TEST_F(KeyMonitorTest, DoublePressGivesOneEvent) {
  ASSERT_TRUE(monitor.watch(false, collect()));
  fn(true, 1.0);
  fn(false, 1.05);
  fn(true, 1.3);
  fn(false, 1.35);
  EXPECT_EQ(events, std::vector<KeyEvent>{KeyEvent::fnTwice});
}

// In hold mode the second press is held for 0.7 s (1.3 to 2.0), and it is reported as keyDown
// followed by keyUp.
TEST_F(KeyMonitorTest, HoldModeReportsDownAndUpOfTheSecondPress) {
  ASSERT_TRUE(monitor.watch(true, collect()));
  fn(true, 1.0);
  fn(false, 1.05);
  fn(true, 1.3);
  fn(false, 2.0);
  EXPECT_EQ(events, (std::vector<KeyEvent>{KeyEvent::keyDown, KeyEvent::keyUp}));
}

TEST_F(KeyMonitorTest, AnythingPressedBetweenTheTwoPressesCancelsThem) {
  const KeyTapEvent between[] = {{Type::keyDown, 0, 0}, {Type::flagsChanged, 56, 0x20000}};  // a letter, Shift
  // The watch is started again on each pass. After both the letter case and the Shift case, no
  // event has been reported at all.
  for (const auto& other : between) {
    ASSERT_TRUE(monitor.watch(false, collect()));
    fn(true, 1.0);
    fn(false, 1.05);
    event(other, 1.1);
    fn(true, 1.2);
    fn(false, 1.25);
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(KeyMonitorTest, WithoutPermissionItAsksAndInstallsNothing) {
  log->allowed = false;
  EXPECT_FALSE(monitor.watch(false, collect()));
  EXPECT_EQ(log->requests, 1);
  EXPECT_EQ(log->installs, 0);
}

TEST_F(KeyMonitorTest, ATapThatCannotBeCreatedFails) {
  log->installable = false;
  EXPECT_FALSE(monitor.watch(false, collect()));
}

TEST_F(KeyMonitorTest, ADisabledTapIsEnabledAgain) {
  ASSERT_TRUE(monitor.watch(false, collect()));
  // A tapDisabled notice makes the monitor turn the same tap on again, with exactly one enable()
  // call.
  event({Type::tapDisabled, 0, 0}, 1.0);
  EXPECT_EQ(log->enables, 1);
}

TEST_F(KeyMonitorTest, ASecondWatchReplacesTheFirstAndStopEndsIt) {
  ASSERT_TRUE(monitor.watch(false, collect()));
  ASSERT_TRUE(monitor.watch(false, collect()));
  // The second watch removes the first installed tap before installing its own.
  EXPECT_EQ(log->removes, 1);
  fn(true, 1.0);
  fn(false, 1.05);
  fn(true, 1.3);
  // Outside hold mode, fnTwice is reported on the second press, before the key is released.
  EXPECT_EQ(events.size(), 1u);
  monitor.stop();
  // Stopping twice removes the tap only once: removes goes from 1 to 2 and no further.
  monitor.stop();
  EXPECT_EQ(log->removes, 2);
  fn(false, 1.35);
  fn(true, 1.5);
  fn(false, 1.55);
  fn(true, 1.6);
  // After stop() no observer is installed, so a full double press adds nothing.
  EXPECT_EQ(events.size(), 1u);
}

// UnavailableKeyTap reports no permission, so watch() fails.
TEST(UnavailableKeyTap, NeverAllowsListening) {
  KeyMonitor monitor(std::make_unique<UnavailableKeyTap>(), [] { return 0.0; });
  EXPECT_FALSE(monitor.mayListen());
  EXPECT_FALSE(monitor.watch(false, [](KeyEvent) {}));
}

}  // namespace
}  // namespace orvik_voice
