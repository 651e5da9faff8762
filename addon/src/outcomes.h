#pragma once

// The add-on's whole vocabulary towards JavaScript; every failure is one of these, never a throw.
namespace hushpane::outcome {

inline constexpr const char* kApplied = "applied";
inline constexpr const char* kUnsupported = "unsupported";
inline constexpr const char* kNoWindow = "no-window";

inline constexpr const char* kStarted = "started";
// Both the return value of a refused authenticateOwner and the callback's answer for any other error.
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kUnavailable = "unavailable";

}  // namespace hushpane::outcome
