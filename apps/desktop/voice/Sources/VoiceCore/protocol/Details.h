/*
 * Fixed detail texts for the engine's error answers, plus a helper that pairs an ErrorCode with
 * one of them to make a msg::Error ready to encode.
 */
#pragma once
// The detail text of every error message the engine sends.
#include <string>
#include <string_view>

#include "VoiceCore/protocol/Message.h"

namespace voicecore::detail {

inline constexpr std::string_view kNotARequest = "not a request this helper knows";
inline constexpr std::string_view kDigestMismatch = "the model file does not match its sha256";
inline constexpr std::string_view kModelNotLoaded = "the model could not be loaded";
inline constexpr std::string_view kInputMonitoring = "Input Monitoring is not allowed";
inline constexpr std::string_view kRecordingMeeting = "recording a meeting";
inline constexpr std::string_view kAlreadyListening = "already listening";
inline constexpr std::string_view kListening = "listening";
inline constexpr std::string_view kLoadModelFirst = "load a model first";
inline constexpr std::string_view kFileInputForTests = "file input is for tests";
inline constexpr std::string_view kMicrophoneCouldNotStart = "the microphone could not start";
inline constexpr std::string_view kAlreadyRecording = "already recording a meeting";
inline constexpr std::string_view kDetectorCouldNotStart = "the voice detector could not start";

// The view is copied into the owned detail string, so the returned message holds its own text
// whatever view is passed in.
inline msg::Error errorMessage(ErrorCode code, std::string_view text) { return msg::Error{code, std::string(text)}; }

}  // namespace voicecore::detail
