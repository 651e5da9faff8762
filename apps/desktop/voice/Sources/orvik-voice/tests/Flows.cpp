/*
 * Shared end-to-end flows run against a helper channel with any recogniser setup. Each flow loads
 * the model, sends listen or meeting requests that play prepared recordings as input, awaits
 * events by request id, and checks reasons, timing and event order. Recordings are made once per
 * process by speech synthesis and reused. Ids carry a process-wide counter, so messages from
 * earlier flows on the same helper never match a later flow's filters.
 */
#include "Flows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "VoiceCore/text/Digest.h"

namespace orvik_voice::testing {
namespace {

// The static atomic counter gives ids such as load-1 then load-2, unique across every flow and
// thread in the process.
std::string uniqueId(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(++n);
}

// Scans every message the helper has seen so far and keeps their order.
std::vector<Json> messagesFor(const HelperChannel& helper, const std::string& id) {
  std::vector<Json> out;
  for (const auto& m : helper.seen)
    if (m["id"] == id) out.push_back(m);
  return out;
}

std::vector<std::string> eventsFor(const HelperChannel& helper, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& m : messagesFor(helper, id)) out.push_back(m["event"]);
  return out;
}

size_t count(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), event));
}

// ASSERT_EQ in a void helper only returns from this function; the calling flow carries on after a
// failed load.
void load(HelperChannel& helper, const FlowSetup& setup) {
  const std::string id = uniqueId("load");
  helper.request(loadRequest(id, setup.recognizer, setup.vad));
  ASSERT_EQ(helper.await(id, "loaded")["event"], "loaded");
}

// Ordering rules every finished listen keeps: speech is announced once, before anything it led to,
// and the final message is the last one.
void expectListenOrder(const HelperChannel& helper, const std::string& id, bool heardSpeech = true) {
  // Reads every event for the id; the listen must already have ended for the order checks to hold.
  const auto events = eventsFor(helper, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "final");
  EXPECT_EQ(count(events, "final"), 1u);
  EXPECT_EQ(count(events, "speech"), heardSpeech ? 1u : 0u);
  // With no partial, find returns end, so the comparison still passes; for example, speech, level,
  // final gives speech 0 against partial 3.
  const auto speech = std::find(events.begin(), events.end(), "speech");
  const auto partial = std::find(events.begin(), events.end(), "partial");
  if (heardSpeech) {
    EXPECT_LT(speech - events.begin(), partial - events.begin());
  }
  // At least one level event is expected even when no speech was heard.
  EXPECT_GE(count(events, "level"), 1u);
}

}  // namespace

// The function-local statics make the recordings once, on the first call; later calls return the
// same files and reason, and a failed attempt is not retried.
const Recordings& recordings(std::string* why) {
  static TempDir dir;
  static Recordings made;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    made.sentence = spokenWav(dir, "sentence", "write this down please", 0.5, 1.2);
    made.long_ = spokenWav(dir, "long", "keep listening to me now", 0.3, 25.0);
    made.other = spokenWav(dir, "other", "good morning everyone thank you for joining", 0.2, 2.0);
    made.silence = dir.file("silence.wav");
    // 16000 times 4 zero samples give four seconds of mono silence at 16 kHz.
    writeWav(made.silence, std::vector<float>(16000 * 4, 0.0f), 16000, 1);
    // The reason is set when any spoken recording is empty; the silence file is not checked.
    if (made.sentence.empty() || made.long_.empty() || made.other.empty())
      reason = "espeak-ng and sox are needed to make spoken recordings";
  }
  if (why) *why = reason;
  return made;
}

Json loadRequest(const std::string& id, const std::string& recognizer, const std::string& vad) {
  // The sha256 is sent empty when the recogniser file cannot be hashed.
  return {{"id", id}, {"op", "load"}, {"path", recognizer},
          {"sha256", voicecore::sha256OfFile(recognizer).value_or("")}, {"vad", vad}};
}

void dictationRunsToTheEndOfTheRecording(HelperChannel& helper, const FlowSetup& setup) {
  load(helper, setup);
  const std::string id = uniqueId("dictation");
  const auto started = std::chrono::steady_clock::now();
  helper.request({{"id", id}, {"op", "listen"}, {"purpose", "dictation"}, {"file", recordings(nullptr).sentence}});
  const Json final = helper.await(id, "final");
  ASSERT_FALSE(final.is_null());
  // Dictation listens through pauses; the end of the file, played in real time, stops it.
  EXPECT_EQ(final["reason"], "stopped");
  // The listen must last at least the file's length less 0.15 s, which shows the file was played
  // in real time and not read at once.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(took, durationSeconds(recordings(nullptr).sentence) - 0.15);
  expectListenOrder(helper, id);
  // Text is checked only when the setup says its recogniser produces meaningful words.
  if (setup.meaningfulText) {
    EXPECT_NE(final["text"], "");
  }
}

void commandEndsAtThePause(HelperChannel& helper, const FlowSetup& setup) {
  load(helper, setup);
  const std::string id = uniqueId("command");
  helper.request({{"id", id}, {"op", "listen"}, {"purpose", "command"}, {"file", recordings(nullptr).sentence}});
  const Json final = helper.await(id, "final");
  ASSERT_FALSE(final.is_null());
  // A command ends at the pause after speech, before the file runs out.
  EXPECT_EQ(final["reason"], "paused");
  expectListenOrder(helper, id);
  if (setup.meaningfulText) {
    EXPECT_NE(final["text"], "");
  }
}

void commandWithoutSpeechEndsInSilence(HelperChannel& helper, const FlowSetup& setup) {
  load(helper, setup);
  const std::string id = uniqueId("silent");
  const auto started = std::chrono::steady_clock::now();
  helper.request({{"id", id}, {"op", "listen"}, {"purpose", "command"}, {"file", recordings(nullptr).silence}});
  const Json final = helper.await(id, "final");
  ASSERT_FALSE(final.is_null());
  EXPECT_EQ(final["reason"], "silence");
  // A command waits three seconds of real time for speech.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The silence file lasts four seconds, so a silence reason after about three seconds comes from
  // the command's wait, not the end of the file.
  EXPECT_GE(took, 3.0 - 0.15);
  EXPECT_EQ(final["text"], "");
  expectListenOrder(helper, id, /*heardSpeech=*/false);
}

void stopEndsTheListen(HelperChannel& helper, const FlowSetup& setup) {
  load(helper, setup);
  const std::string id = uniqueId("stopped");
  helper.request({{"id", id}, {"op", "listen"}, {"purpose", "dictation"}, {"file", recordings(nullptr).long_}});
  // Waiting for speech first makes the stop land in the middle of the long recording.
  ASSERT_FALSE(helper.await(id, "speech").is_null());
  helper.request({{"id", id}, {"op", "stop"}});
  const Json final = helper.await(id, "final");
  ASSERT_FALSE(final.is_null());
  EXPECT_EQ(final["reason"], "stopped");
  expectListenOrder(helper, id);
}

void cancelEndsTheListenWithoutFinal(HelperChannel& helper, const FlowSetup& setup) {
  load(helper, setup);
  const std::string id = uniqueId("cancelled");
  helper.request({{"id", id}, {"op", "listen"}, {"purpose", "dictation"}, {"file", recordings(nullptr).long_}});
  ASSERT_FALSE(helper.await(id, "speech").is_null());
  helper.request({{"id", id}, {"op", "cancel"}});
  // After cancel, the old listen's id must get no final even though a new listen runs and
  // finishes.
  ASSERT_FALSE(helper.await(id, "cancelled").is_null());
  // Another listen can start at once, and the cancelled one never finishes.
  const std::string next = uniqueId("after-cancel");
  helper.request({{"id", next}, {"op", "listen"}, {"purpose", "command"}, {"file", recordings(nullptr).sentence}});
  ASSERT_FALSE(helper.await(next, "final").is_null());
  const auto events = eventsFor(helper, id);
  // Cancelled must be the last event for the cancelled id, with no final before or after it.
  EXPECT_EQ(events.back(), "cancelled");
  EXPECT_EQ(count(events, "final"), 0u);
}

void meetingHearsBothLanes(HelperChannel& helper, const FlowSetup& setup) {
  load(helper, setup);
  const auto& rec = recordings(nullptr);
  const std::string id = uniqueId("meeting");
  // The sentence plays as the microphone lane and the other recording as the system lane.
  helper.request({{"id", id}, {"op", "meeting.start"}, {"file", rec.sentence}, {"systemFile", rec.other}});
  ASSERT_FALSE(helper.await(id, "meeting_started").is_null());
  const Json system = helper.await(id, "meeting_system");
  EXPECT_EQ(system["on"], true);
  // Each recording closes a segment in its trailing silence.
  std::set<std::string> sources;
  // A null await ends the loop, so a missing source fails the check below instead of looping
  // forever.
  while (sources != setup.meetingSources) {
    const Json line = helper.await(id, "meeting_line");
    if (line.is_null()) break;
    sources.insert(line["source"].get<std::string>());
    // Every line's start must not come after its end.
    EXPECT_LE(line["startMs"].get<std::int64_t>(), line["endMs"].get<std::int64_t>());
  }
  EXPECT_EQ(sources, setup.meetingSources);
  helper.request({{"id", id}, {"op", "meeting.stop"}});
  ASSERT_FALSE(helper.await(id, "meeting_ended").is_null());
  const auto events = eventsFor(helper, id);
  EXPECT_EQ(events.front(), "meeting_started");
  EXPECT_EQ(events.back(), "meeting_ended");
  // The system lane's state is reported exactly once per meeting.
  EXPECT_EQ(count(events, "meeting_system"), 1u);
}

void meetingWithUnplayableSystemFileHasSystemAudioOff(HelperChannel& helper, const FlowSetup& setup) {
  load(helper, setup);
  const std::string id = uniqueId("meeting-off");
  helper.request({{"id", id}, {"op", "meeting.start"}, {"file", recordings(nullptr).sentence},
                  {"systemFile", "/nonexistent/system.wav"}});
  const Json system = helper.await(id, "meeting_system");
  EXPECT_EQ(system["on"], false);
  helper.request({{"id", id}, {"op", "meeting.stop"}});
  ASSERT_FALSE(helper.await(id, "meeting_ended").is_null());
}

}  // namespace orvik_voice::testing
