/*
 * Every named value of the protocol, with functions that turn each one into its wire word and
 * back. rawValue and the ...From functions defined in the matching source file do the conversions,
 * and a word that matches no value gives nullopt.
 */
#pragma once
// The protocol's named values and their wire forms.
#include <optional>
#include <string_view>

namespace voicecore {

enum class Purpose { command, dictation, confirm };
enum class EndReason { stopped, paused, silence };
enum class KeyEvent { fnTwice, keyDown, keyUp };
enum class MeetingSource { you, others };
enum class ErrorCode { invalid, micDenied, noInputDevice, modelMissing, badModel, busy, fileInputOff, failed };

std::string_view rawValue(Purpose value);
std::string_view rawValue(EndReason value);
std::string_view rawValue(KeyEvent value);
std::string_view rawValue(MeetingSource value);
std::string_view rawValue(ErrorCode value);

std::optional<Purpose> purposeFrom(std::string_view raw);
std::optional<EndReason> endReasonFrom(std::string_view raw);
std::optional<KeyEvent> keyEventFrom(std::string_view raw);
std::optional<MeetingSource> meetingSourceFrom(std::string_view raw);
std::optional<ErrorCode> errorCodeFrom(std::string_view raw);

}  // namespace voicecore
