/*
 * Converts the protocol enums to and from their wire words. Each enum has a constexpr table of
 * value and word pairs, and rawValue and the ...From functions search it in a straight loop in
 * either direction. A value missing from its table encodes as an empty view. A word that matches
 * no entry exactly gives nullopt.
 */
#include "VoiceCore/protocol/Vocabulary.h"

#include <array>
#include <utility>

namespace voicecore {
namespace {

// A fixed-size list of value and word pairs; N must be given to match the list.
template <typename E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

// Entry order does not matter for lookup, but each enumerator needs exactly one entry, or rawValue
// returns "" for it.
constexpr Table<Purpose, 3> kPurposes{
    {{Purpose::command, "command"}, {Purpose::dictation, "dictation"}, {Purpose::confirm, "confirm"}}};
constexpr Table<EndReason, 3> kEndReasons{
    {{EndReason::stopped, "stopped"}, {EndReason::paused, "paused"}, {EndReason::silence, "silence"}}};
constexpr Table<KeyEvent, 3> kKeyEvents{
    {{KeyEvent::fnTwice, "fn_twice"}, {KeyEvent::keyDown, "key_down"}, {KeyEvent::keyUp, "key_up"}}};
constexpr Table<MeetingSource, 2> kSources{{{MeetingSource::you, "you"}, {MeetingSource::others, "others"}}};
// One entry for each of the eight ErrorCode enumerators.
constexpr Table<ErrorCode, 8> kErrorCodes{{
    {ErrorCode::invalid, "invalid"},
    {ErrorCode::micDenied, "mic_denied"},
    {ErrorCode::noInputDevice, "no_input_device"},
    {ErrorCode::modelMissing, "model_missing"},
    {ErrorCode::badModel, "bad_model"},
    {ErrorCode::busy, "busy"},
    {ErrorCode::fileInputOff, "file_input_off"},
    {ErrorCode::failed, "failed"},
}};

// A linear search over at most eight entries; it returns an empty view when the value is absent.
template <typename E, std::size_t N>
std::string_view rawOf(const Table<E, N>& table, E value) {
  for (const auto& [e, raw] : table)
    if (e == value) return raw;
  return {};
}

// Matching is exact and case-sensitive, so "Dictation" or "dictation " gives nullopt.
template <typename E, std::size_t N>
std::optional<E> valueOf(const Table<E, N>& table, std::string_view raw) {
  for (const auto& [e, r] : table)
    if (r == raw) return e;
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(Purpose value) { return rawOf(kPurposes, value); }
std::string_view rawValue(EndReason value) { return rawOf(kEndReasons, value); }
std::string_view rawValue(KeyEvent value) { return rawOf(kKeyEvents, value); }
std::string_view rawValue(MeetingSource value) { return rawOf(kSources, value); }
std::string_view rawValue(ErrorCode value) { return rawOf(kErrorCodes, value); }

// The parser uses this to check a listen request's purpose.
std::optional<Purpose> purposeFrom(std::string_view raw) { return valueOf(kPurposes, raw); }
std::optional<EndReason> endReasonFrom(std::string_view raw) { return valueOf(kEndReasons, raw); }
std::optional<KeyEvent> keyEventFrom(std::string_view raw) { return valueOf(kKeyEvents, raw); }
std::optional<MeetingSource> meetingSourceFrom(std::string_view raw) { return valueOf(kSources, raw); }
std::optional<ErrorCode> errorCodeFrom(std::string_view raw) { return valueOf(kErrorCodes, raw); }

}  // namespace voicecore
