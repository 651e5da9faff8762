#include "RealSystemSource.hpp"

namespace orvik::mac {

namespace {

constexpr const char* onConsoleKey = "kCGSSessionOnConsoleKey";
constexpr const char* screenIsLockedKey = "CGSSessionScreenIsLocked";
constexpr const char* screenSaverBundleId = "com.apple.ScreenSaver.Engine";

std::optional<bool> sessionFlag(const std::map<std::string, platform::SessionValue>& session, const char* key) {
    const auto found = session.find(key);
    if (found == session.end()) return std::nullopt;
    const auto* flag = std::get_if<bool>(&found->second);
    if (!flag) return std::nullopt;
    return *flag;
}

}  // namespace

bool isScreenLocked() {
    if (const auto session = platform::copyCurrentSessionDictionary()) {
        if (sessionFlag(*session, onConsoleKey) == false) return true;
        if (sessionFlag(*session, screenIsLockedKey) == true) return true;
    }
    for (const platform::RunningApplication& app : platform::runningApplications())
        if (app.bundleIdentifier == screenSaverBundleId) return true;
    return platform::displayIsAsleep(platform::mainDisplayId());
}

SessionStatus sessionStatus() {
    const bool trusted = platform::isProcessTrusted();
    const bool locked = isScreenLocked();
    const bool secureInput = platform::isSecureEventInputEnabled();
    const double idle = platform::secondsSinceLastEventType(platform::hidSystemState, platform::anyInputEventType);
    std::optional<std::int32_t> frontmostPid;
    if (const auto app = platform::frontmostApplication()) {
        const auto pid = narrowPid(app->processIdentifier);
        if (pid && *pid >= 1) frontmostPid = pid;
    }
    return SessionStatus(trusted, locked, secureInput, idle, frontmostPid);
}

}  // namespace orvik::mac
