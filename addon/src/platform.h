#pragma once

#include <functional>
#include <string>

// What the add-on needs of the windowing system and of device-owner authentication.
namespace hushpane {

enum class ActivationResult { applied, unsupported, no_window };

// The authentication service's answer: success, or an error identified by domain and code.
struct AuthReply {
    bool success = false;
    std::string error_domain;
    long error_code = 0;
};

// Called exactly once per evaluation, from any thread.
using AuthReplyHandler = std::function<void(const AuthReply&)>;

class Platform {
public:
    virtual ~Platform() = default;

    // Finds the application window whose content view is `content_view` and tells it not to take activation.
    virtual ActivationResult prevent_activation(const void* content_view) = 0;

    // Whether device-owner authentication can be evaluated now.
    virtual bool can_evaluate_owner_policy() = 0;

    // Asks the system to authenticate the device owner, showing `reason` (UTF-8) in its prompt.
    virtual void evaluate_owner_policy(const std::string& reason, AuthReplyHandler reply) = 0;
};

// The platform this build of the module talks to; each build links exactly one definition.
Platform& current_platform();

}  // namespace hushpane
