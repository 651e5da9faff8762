/*
 * The answer messages the engine sends. Types with data are plain structs, types with none come
 * from one macro, and Message is the variant of all of them that encode visits. Every type
 * defaults ==, so tests can compare messages field by field.
 */
#pragma once
// Answer lines of the voice line protocol.
#include <cstdint>
#include <string>
#include <variant>

#include "VoiceCore/protocol/Vocabulary.h"

namespace voicecore {

// The fields encode copies into a "status" answer, each under a key of its own name.
struct HelperStatus {
  std::string mic;
  bool inputMonitoring = false;
  bool model = false;
  std::string fnSetting;
  std::string arch;
  bool systemAudio = false;
  bool operator==(const HelperStatus&) const = default;
};

namespace msg {
struct Status {
  HelperStatus status;
  bool operator==(const Status&) const = default;
};
struct Level {
  // Raw level as measured; it is rounded to hundredths only when encoded.
  float level = 0;
  bool operator==(const Level&) const = default;
};
struct Partial {
  std::string text;
  bool operator==(const Partial&) const = default;
};
struct Final {
  std::string text;
  // A Final built without a reason reports stopped.
  EndReason reason = EndReason::stopped;
  bool operator==(const Final&) const = default;
};
struct Key {
  // A default Key reports fnTwice.
  KeyEvent event = KeyEvent::fnTwice;
  bool operator==(const Key&) const = default;
};
struct MeetingSystem {
  bool on = false;
  bool operator==(const MeetingSystem&) const = default;
};
struct MeetingLine {
  MeetingSource source = MeetingSource::you;
  std::string text;
  // Written unchanged as JSON integers; the encoder does not check that endMs is at or after
  // startMs.
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  bool operator==(const MeetingLine&) const = default;
};
struct MeetingPartial {
  MeetingSource source = MeetingSource::you;
  std::string text;
  std::int64_t startMs = 0;
  bool operator==(const MeetingPartial&) const = default;
};
struct Error {
  // A default Error carries invalid and an empty detail.
  ErrorCode code = ErrorCode::invalid;
  std::string detail;
  bool operator==(const Error&) const = default;
};
// Builds a field-less message type with a defaulted ==; it is undefined after the list so the name
// does not leak to includers.
#define VOICECORE_EMPTY_MSG(Name)                 \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };
VOICECORE_EMPTY_MSG(Loaded)
VOICECORE_EMPTY_MSG(Speech)
VOICECORE_EMPTY_MSG(Cancelled)
VOICECORE_EMPTY_MSG(Spoken)
VOICECORE_EMPTY_MSG(Interrupted)
VOICECORE_EMPTY_MSG(Hushed)
VOICECORE_EMPTY_MSG(Keys)
VOICECORE_EMPTY_MSG(MeetingStarted)
VOICECORE_EMPTY_MSG(MeetingEnded)
#undef VOICECORE_EMPTY_MSG
}  // namespace msg

using Message =
    std::variant<msg::Status, msg::Level, msg::Partial, msg::Final, msg::Key, msg::MeetingSystem, msg::MeetingLine,
                 msg::MeetingPartial, msg::Error, msg::Loaded, msg::Speech, msg::Cancelled, msg::Spoken,
                 msg::Interrupted, msg::Hushed, msg::Keys, msg::MeetingStarted, msg::MeetingEnded>;

}  // namespace voicecore
