/*
 * Runs table-driven Fn key gestures through FnTwice and compares its result for each step. A step
 * either reports an Fn change with a time in seconds or another key. In normal mode two Fn presses
 * close enough together give fnTwice. In hold mode the second press gives keyDown and its release
 * gives keyUp.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VoiceCore/keys/FnTwice.h"

namespace voicecore {
namespace {

// One step of a gesture: an Fn change at a time, or another key (`other`).
struct Step {
  bool other = false;
  bool down = false;
  double at = 0;
};
Step press(double at) { return {false, true, at}; }
Step release(double at) { return {false, false, at}; }
// The time of another key is never passed to the detector, so it stays 0.
Step otherKey() { return {true, false, 0}; }

struct GestureCase {
  const char* name;
  bool hold;
  std::vector<Step> steps;
  std::vector<std::optional<KeyEvent>> expected;  // one per step (other keys give nothing)
};
// Test names show the case, not its bytes.
void PrintTo(const GestureCase& c, std::ostream* os) { *os << c.name; }

class FnTwiceTable : public ::testing::TestWithParam<GestureCase> {};

TEST_P(FnTwiceTable, RecognisesTheGesture) {
  FnTwice detector(GetParam().hold);
  std::vector<std::optional<KeyEvent>> got;
  for (const auto& step : GetParam().steps) {
    if (step.other) {
      // otherKey returns no event, so nullopt keeps got aligned step for step with expected.
      detector.otherKey();
      got.push_back(std::nullopt);
    } else {
      got.push_back(detector.fn(step.down, step.at));
    }
  }
  EXPECT_EQ(got, GetParam().expected);
}

constexpr auto none = std::nullopt;

// Presses 0.4 s apart count and 0.41 s do not, and a late press becomes the first of a new pair.
// Repeated down or up reports are ignored, and another key between presses cancels the pair. The
// window runs from the first press, not the release, and a press that completes a pair is not
// reused.
INSTANTIATE_TEST_SUITE_P(
    Gestures, FnTwiceTable,
    ::testing::Values(
        GestureCase{"QuickDoublePress", false, {press(1.0), release(1.1), press(1.3)}, {none, none, KeyEvent::fnTwice}},
        GestureCase{"TooSlow",
                    false,
                    {press(1.0), release(1.1), press(1.41), release(1.5), press(1.7)},
                    {none, none, none, none, KeyEvent::fnTwice}},
        GestureCase{"ExactlyTheWindow", false, {press(0.5), release(0.6), press(0.9)}, {none, none, KeyEvent::fnTwice}},
        GestureCase{"RepeatedReportsIgnored",
                    false,
                    {press(1.0), press(1.1), release(1.2), release(1.25), press(1.3)},
                    {none, none, none, none, KeyEvent::fnTwice}},
        GestureCase{
            "OtherKeyCancels", false, {press(1.0), release(1.1), otherKey(), press(1.2)}, {none, none, none, none}},
        GestureCase{"WindowRunsFromThePress", false, {press(1.0), release(1.3), press(1.5)}, {none, none, none}},
        GestureCase{"ThirdPressStartsAnew",
                    false,
                    {press(1.0), release(1.05), press(1.1), release(1.15), press(1.2), release(1.25), press(1.3)},
                    {none, none, KeyEvent::fnTwice, none, none, none, KeyEvent::fnTwice}},
        GestureCase{"NormalModeReleaseGivesNothing",
                    false,
                    {press(1.0), release(1.1), press(1.2), release(1.5)},
                    {none, none, KeyEvent::fnTwice, none}},
        GestureCase{"HoldDownThenUp",
                    true,
                    {press(1.0), release(1.1), press(1.2), release(3.0)},
                    {none, none, KeyEvent::keyDown, KeyEvent::keyUp}},
        GestureCase{"HoldSurvivesOtherKeys",
                    true,
                    {press(1.0), release(1.1), press(1.2), otherKey(), release(2.0)},
                    {none, none, KeyEvent::keyDown, none, KeyEvent::keyUp}}),
    [](const auto& info) { return std::string(info.param.name); });

// hold can be changed after construction and applies to the next pair without rebuilding the
// detector.
TEST(FnTwice, HoldModeCanBeSwitchedOnAnExistingDetector) {
  FnTwice detector(false);
  detector.hold = true;
  detector.fn(true, 1.0);
  detector.fn(false, 1.1);
  EXPECT_EQ(detector.fn(true, 1.2), KeyEvent::keyDown);
}

}  // namespace
}  // namespace voicecore
