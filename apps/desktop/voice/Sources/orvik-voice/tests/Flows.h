#pragma once
// Listen and meeting flows, run against any helper channel: the real program with a real recogniser,
// or the engine in the test with a scripted one.
#include <set>
#include <string>

#include "Helper.h"
#include "Support.h"

namespace orvik_voice::testing {

struct FlowSetup {
  std::string recognizer;  // recognition model file
  std::string vad;         // voice-activity model file
  bool meaningfulText;     // whether recognised text is expected to be non-empty
  // The meeting lanes expected to produce lines. A recogniser that says the same words on both lanes
  // has its "you" lines dropped as an echo of the "others" lane.
  std::set<std::string> meetingSources;
};

// Recordings shared by the flows, made once per test program; empty `why` when made.
struct Recordings {
  std::string sentence;  // speech, then a pause longer than a command's
  std::string long_;     // speech followed by a long silence, so only a request ends it
  std::string other;     // another speaker's sentence
  std::string silence;   // four seconds of nothing
};
const Recordings& recordings(std::string* why);

Json loadRequest(const std::string& id, const std::string& recognizer, const std::string& vad);

void dictationRunsToTheEndOfTheRecording(HelperChannel& helper, const FlowSetup& setup);
void commandEndsAtThePause(HelperChannel& helper, const FlowSetup& setup);
void commandWithoutSpeechEndsInSilence(HelperChannel& helper, const FlowSetup& setup);
void stopEndsTheListen(HelperChannel& helper, const FlowSetup& setup);
void cancelEndsTheListenWithoutFinal(HelperChannel& helper, const FlowSetup& setup);
void meetingHearsBothLanes(HelperChannel& helper, const FlowSetup& setup);
void meetingWithUnplayableSystemFileHasSystemAudioOff(HelperChannel& helper, const FlowSetup& setup);

}  // namespace orvik_voice::testing
