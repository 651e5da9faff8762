#pragma once

#include <string_view>

#include "platform.h"

namespace hushpane {

// Error domain and the one code with its own outcome besides the cancellations.
inline constexpr std::string_view kOwnerAuthErrorDomain = "com.apple.LocalAuthentication";
inline constexpr long kOwnerAuthPasscodeNotSet = -5;

// The callback's outcome string for an authentication reply.
const char* outcome_for_reply(const AuthReply& reply);

}  // namespace hushpane
