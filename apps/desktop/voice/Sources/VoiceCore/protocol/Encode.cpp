/*
 * Turns one answer Message and its optional request id into a single compact JSON line. encode
 * starts an object with the id, then addFields visits the Message variant and writes the "event"
 * name and that alternative's fields. Enum fields go out as their wire words through rawValue, and
 * levels are rounded by wireLevel first. Any exception while building or dumping turns into an
 * empty string instead of escaping to the caller.
 */
#include <cmath>
#include <nlohmann/json.hpp>

#include "VoiceCore/protocol/Codec.h"
#include "VoiceCore/support/Overloaded.h"

namespace voicecore {
namespace {
using nlohmann::json;

// Two decimals, rounded half away from zero, computed in single precision as the shell expects.
double wireLevel(float level) {
  // Scales to hundredths, rounds, then scales back, all in float: 0.125f gives 12.5f, which rounds
  // to 13 and then to 0.13f; -0.125f gives -0.13f.
  const float rounded = std::round(level * 100.0f) / 100.0f;
  // The double holds the float's exact value, not the double nearest to two decimals.
  return static_cast<double>(rounded);
}

// std::visit with Overloaded needs a lambda for every Message alternative, so a new answer type
// does not compile until it gets one here.
void addFields(json& out, const Message& message) {
  std::visit(Overloaded{
                 [&](const msg::Status& m) {
                   out["event"] = "status";
                   out["mic"] = m.status.mic;
                   out["inputMonitoring"] = m.status.inputMonitoring;
                   out["model"] = m.status.model;
                   out["fnSetting"] = m.status.fnSetting;
                   out["arch"] = m.status.arch;
                   out["systemAudio"] = m.status.systemAudio;
                 },
                 [&](const msg::Level& m) {
                   out["event"] = "level";
                   out["level"] = wireLevel(m.level);
                 },
                 [&](const msg::Partial& m) {
                   out["event"] = "partial";
                   out["text"] = m.text;
                 },
                 [&](const msg::Final& m) {
                   out["event"] = "final";
                   out["text"] = m.text;
                   // reason goes out as its wire word, for example EndReason::silence as
                   // "silence".
                   out["reason"] = rawValue(m.reason);
                 },
                 [&](const msg::Key& m) { out["event"] = rawValue(m.event); },
                 [&](const msg::MeetingSystem& m) {
                   out["event"] = "meeting_system";
                   out["on"] = m.on;
                 },
                 [&](const msg::MeetingLine& m) {
                   out["event"] = "meeting_line";
                   out["source"] = rawValue(m.source);
                   out["text"] = m.text;
                   // The millisecond stamps are 64-bit integers and go out as JSON integers with
                   // no conversion.
                   out["startMs"] = m.startMs;
                   out["endMs"] = m.endMs;
                 },
                 [&](const msg::MeetingPartial& m) {
                   out["event"] = "meeting_partial";
                   out["source"] = rawValue(m.source);
                   out["text"] = m.text;
                   out["startMs"] = m.startMs;
                 },
                 [&](const msg::Error& m) {
                   out["event"] = "error";
                   // The code goes under "error" as its wire word, for example "busy", and the
                   // free text goes under "detail".
                   out["error"] = rawValue(m.code);
                   out["detail"] = m.detail;
                 },
                 [&](const msg::Loaded&) { out["event"] = "loaded"; },
                 [&](const msg::Speech&) { out["event"] = "speech"; },
                 [&](const msg::Cancelled&) { out["event"] = "cancelled"; },
                 [&](const msg::Spoken&) { out["event"] = "spoken"; },
                 [&](const msg::Interrupted&) { out["event"] = "interrupted"; },
                 [&](const msg::Hushed&) { out["event"] = "hushed"; },
                 [&](const msg::Keys&) { out["event"] = "keys"; },
                 [&](const msg::MeetingStarted&) { out["event"] = "meeting_started"; },
                 [&](const msg::MeetingEnded&) { out["event"] = "meeting_ended"; },
             },
             message);
}

}  // namespace

std::string encode(const std::optional<std::string>& id, const Message& message) {
  try {
    // nlohmann's object keeps its keys in a std::map, so they come out in ascending byte order.
    json out = json::object();
    // The "id" key is always written, as null when the answer belongs to no request.
    out["id"] = id ? json(*id) : json(nullptr);
    addFields(out, message);
    // Indent -1 gives one line with no added spaces; ensure_ascii false leaves UTF-8 as it is, and
    // the replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
    return out.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  } catch (...) {
    // An empty string is the only failure signal callers get.
    return {};
  }
}

}  // namespace voicecore
