#include "auth_outcome.h"
#include "platform.h"

// Linux desktops give a Node process no way to keep one of its windows from taking activation, and there
// is no device-owner authentication policy to evaluate: the shell sees "no window" and "unavailable".
namespace hushpane {
namespace {

class LinuxPlatform final : public Platform {
public:
    ActivationResult prevent_activation(const void*) override { return ActivationResult::no_window; }

    bool can_evaluate_owner_policy() override { return false; }

    void evaluate_owner_policy(const std::string&, AuthReplyHandler reply) override {
        reply(AuthReply{false, std::string(kOwnerAuthErrorDomain), kOwnerAuthPasscodeNotSet});
    }
};

}  // namespace

Platform& current_platform() {
    static LinuxPlatform platform;
    return platform;
}

}  // namespace hushpane
