#include "auth_outcome.h"

#include "outcomes.h"

namespace hushpane {

const char* outcome_for_reply(const AuthReply& reply) {
    if (reply.success) return outcome::kOk;
    if (reply.error_domain != kOwnerAuthErrorDomain) return outcome::kFailed;
    switch (reply.error_code) {
        case -9:  // application cancel
        case -4:  // system cancel
        case -2:  // user cancel
            return outcome::kCancelled;
        case kOwnerAuthPasscodeNotSet:
            return outcome::kUnavailable;
        default:  // biometry lockout, not enrolled or not available, user fallback, authentication failed, other
            return outcome::kFailed;
    }
}

}  // namespace hushpane
