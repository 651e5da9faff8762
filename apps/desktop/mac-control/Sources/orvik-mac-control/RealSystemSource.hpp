#pragma once

#include "MacControlCore/Sources.hpp"
#include "Platform.hpp"

#include <chrono>

namespace orvik::mac {

// The system seam over the platform's workspace, trust, code-signing, session and event calls.
class RealSystemSource : public SystemSource {
public:
    // The longest `open` waits for the system to report the launched process.
    static constexpr std::chrono::milliseconds openTimeout{10000};

    explicit RealSystemSource(std::chrono::milliseconds launchWait = openTimeout) : launchWait_(launchWait) {}

    bool isTrusted() override;
    bool promptForTrust() override;
    SessionStatus status() override;
    std::vector<RunningApp> runningApps() override;
    bool isRunning(std::int32_t pid) override;
    std::optional<std::int32_t> open(const std::string& bundleId) override;
    void postKey(KeyCode key, std::int32_t toPid) override;

private:
    std::chrono::milliseconds launchWait_;
};

// A process id from the platform as a 32-bit one, or none when it does not fit.
std::optional<std::int32_t> narrowPid(std::int64_t processIdentifier);

Signature signature(std::int32_t pid);
std::optional<std::string> teamIdentifier(const platform::Code& code);
SessionStatus sessionStatus();
bool isScreenLocked();

}  // namespace orvik::mac
