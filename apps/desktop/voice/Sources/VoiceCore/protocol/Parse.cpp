/*
 * Turns one request line into a ParseResult. The line is parsed as JSON without exceptions, and it
 * must be a non-empty object with a non-empty string id no longer than kMaxIdCharacters characters
 * and a string op. requestFor then builds the request for that op from its fields. A line that
 * fails before the id and op are read gives a ParseFailure with no id. A line that fails after
 * that keeps the id, so the caller can answer that request with an error.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "VoiceCore/protocol/Codec.h"
#include "orvik/text.h"

namespace voicecore {
namespace {

using nlohmann::json;

// A field of another JSON type (null included) counts as absent.
std::optional<std::string> stringField(const json& object, const char* key) {
  // Missing keys and values of any other type are handled the same way, so callers only need to
  // check the optional.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing, non-boolean or false all read as false, so "fn":1 or "fn":"true" is false.
bool boolField(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Full Unicode lower-casing; the reader has already checked that the text is valid UTF-8.
std::string lowerCased(const std::string& text) {
  // The lowered copy is what gets stored, so the caller's string is left as it was.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  // The root locale applies language-neutral case rules, so the result does not depend on the
  // machine's locale.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Returns nullopt for an unknown op and for a known op whose required fields are missing or wrong.
// Fields an op does not use are ignored.
std::optional<Request> requestFor(const std::string& name, const json& object) {
  if (name == "status") return op::Status{};
  if (name == "stop") return op::Stop{};
  if (name == "cancel") return op::Cancel{};
  if (name == "hush") return op::Hush{};
  if (name == "meeting.stop") return op::MeetingStop{};
  if (name == "meeting.start") {
    MeetingRequest meeting;
    // A missing or non-string language falls back to "en".
    meeting.language = stringField(object, "language").value_or(kDefaultLanguage);
    meeting.file = stringField(object, "file");
    meeting.systemFile = stringField(object, "systemFile");
    return op::MeetingStart{std::move(meeting)};
  }
  if (name == "load") {
    auto path = stringField(object, "path");
    auto sha256 = stringField(object, "sha256");
    auto vad = stringField(object, "vad");
    // All three fields are required; if any is absent the request fails but keeps its id.
    if (!path || !sha256 || !vad) return std::nullopt;
    // The digest is lower-cased so an upper-case hex digest compares equal to the lower-case one.
    return op::Load{std::move(*path), lowerCased(*sha256), std::move(*vad)};
  }
  if (name == "listen") {
    const auto purposeText = stringField(object, "purpose");
    // The purpose must match a wire word exactly; a missing one, or "Command", fails the request.
    const auto purpose = purposeText ? purposeFrom(*purposeText) : std::nullopt;
    if (!purpose) return std::nullopt;
    ListenRequest listen;
    listen.purpose = *purpose;
    listen.language = stringField(object, "language").value_or(kDefaultLanguage);
    // A missing hint becomes "", and a long one is cut to its first kMaxHintCharacters characters,
    // counted as characters rather than bytes.
    listen.hint = orvik::text::prefixCharacters(stringField(object, "hint").value_or(""), kMaxHintCharacters);
    listen.file = stringField(object, "file");
    return op::Listen{std::move(listen)};
  }
  if (name == "speak") {
    const auto text = stringField(object, "text");
    // Empty text is rejected as well as missing text.
    if (!text || text->empty()) return std::nullopt;
    // Long text is cut to kMaxSpeakCharacters characters; the voice stays optional.
    return op::Speak{orvik::text::prefixCharacters(*text, kMaxSpeakCharacters), stringField(object, "voice")};
  }
  // keys never fails: absent flags just read as false.
  if (name == "keys") return op::Keys{boolField(object, "fn"), boolField(object, "hold")};
  return std::nullopt;
}

}  // namespace

ParseResult parseRequest(std::string_view line) {
  // The reader validates UTF-8 inside strings and is not recursive, so hostile lines
  // (bad bytes, deep nesting) end as a plain failure.
  const json object = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  // Invalid JSON, an array, a scalar or {} all fail here with no id.
  if (object.is_discarded() || !object.is_object() || object.empty()) return ParseFailure{};

  const auto id = stringField(object, "id");
  // The id limit counts characters, not bytes.
  if (!id || id->empty() || orvik::text::characterCount(*id) > kMaxIdCharacters) return ParseFailure{};
  const auto name = stringField(object, "op");
  if (!name) return ParseFailure{};

  auto request = requestFor(*name, object);
  // For example, {"id":"a","op":"dance"} gives ParseFailure{"a"}, but {"op":"status"} gives
  // ParseFailure{} because it has no id.
  if (!request) return ParseFailure{*id};
  return Envelope{*id, std::move(*request)};
}

}  // namespace voicecore
