/*
 * The requests a protocol line can carry, as produced by parseRequest. Each op type holds only the
 * fields that op reads, Request is the variant of all of them, and Envelope pairs one with its id.
 */
#pragma once
// Parsed requests of the voice line protocol.
#include <optional>
#include <string>
#include <variant>

#include "VoiceCore/protocol/Vocabulary.h"

namespace voicecore {

// Used both as the member defaults and by the parser when a line has no usable language.
inline constexpr const char* kDefaultLanguage = "en";

// Fields of a listen request; the parser has already cut hint to its limit and checked purpose.
struct ListenRequest {
  Purpose purpose = Purpose::command;
  std::string language = kDefaultLanguage;
  std::string hint;
  // Kept only when the line gave a string file; the parser does not check the path.
  std::optional<std::string> file;
  bool operator==(const ListenRequest&) const = default;
};

// Both audio sources can be named separately; either may be absent.
struct MeetingRequest {
  std::string language = kDefaultLanguage;
  std::optional<std::string> file;
  std::optional<std::string> systemFile;
  bool operator==(const MeetingRequest&) const = default;
};

namespace op {
struct MeetingStart {
  MeetingRequest meeting;
  bool operator==(const MeetingStart&) const = default;
};
struct Load {
  std::string path;
  std::string sha256;  // lower-cased when parsed
  std::string vad;
  bool operator==(const Load&) const = default;
};
struct Listen {
  ListenRequest listen;
  bool operator==(const Listen&) const = default;
};
struct Speak {
  std::string text;
  std::optional<std::string> voice;
  bool operator==(const Speak&) const = default;
};
struct Keys {
  // Both default to false, the same as the parser's reading of a missing or non-boolean flag.
  bool fn = false;
  bool hold = false;
  bool operator==(const Keys&) const = default;
};
// Builds a field-less request type with a defaulted ==, then is undefined after the list.
#define VOICECORE_EMPTY_OP(Name)                  \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  };
VOICECORE_EMPTY_OP(MeetingStop)
VOICECORE_EMPTY_OP(Status)
VOICECORE_EMPTY_OP(Stop)
VOICECORE_EMPTY_OP(Cancel)
VOICECORE_EMPTY_OP(Hush)
#undef VOICECORE_EMPTY_OP
}  // namespace op

using Request = std::variant<op::MeetingStart, op::Load, op::Listen, op::Speak, op::Keys, op::MeetingStop, op::Status,
                             op::Stop, op::Cancel, op::Hush>;

// The id here is never empty, since the parser refuses an empty id before building an Envelope.
struct Envelope {
  std::string id;
  Request request;
  bool operator==(const Envelope&) const = default;
};

// A line the helper cannot run. `id` is present only when the line had a usable id and a string op.
struct ParseFailure {
  std::optional<std::string> id;
  bool operator==(const ParseFailure&) const = default;
};

using ParseResult = std::variant<Envelope, ParseFailure>;

}  // namespace voicecore
