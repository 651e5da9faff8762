#include "RealSystemSource.hpp"

#include "orvik/text.h"

#include <condition_variable>
#include <limits>
#include <mutex>

namespace orvik::mac {

namespace {

std::optional<std::string> repaired(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return orvik::text::repairUtf8(*text);
}

// Shared by `open` and the system's completion handler. The handler may run after the wait gave
// up, so it keeps its own share of the record alive for as long as it needs it.
struct LaunchedPid {
    std::mutex lock;
    std::condition_variable signalled;
    bool done = false;
    std::optional<std::int64_t> pid;
};

}  // namespace

std::optional<std::int32_t> narrowPid(std::int64_t processIdentifier) {
    if (processIdentifier < std::numeric_limits<std::int32_t>::min() ||
        processIdentifier > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(processIdentifier);
}

bool RealSystemSource::isTrusted() {
    return platform::isProcessTrusted();
}

bool RealSystemSource::promptForTrust() {
    return platform::isProcessTrustedWithPrompt(true);
}

SessionStatus RealSystemSource::status() {
    return sessionStatus();
}

std::vector<RunningApp> RealSystemSource::runningApps() {
    std::optional<std::int64_t> frontmost;
    if (const auto app = platform::frontmostApplication()) frontmost = app->processIdentifier;
    std::vector<RunningApp> apps;
    for (const platform::RunningApplication& app : platform::runningApplications()) {
        if (app.activationPolicy != platform::activationPolicyRegular || app.terminated) continue;
        const auto pid = narrowPid(app.processIdentifier);
        if (!pid) continue;  // no 32-bit process id can address it
        apps.emplace_back(*pid, repaired(app.localizedName), repaired(app.bundleIdentifier), repaired(app.bundlePath),
                          frontmost && *frontmost == app.processIdentifier, signature(*pid));
    }
    return apps;
}

bool RealSystemSource::isRunning(std::int32_t pid) {
    const auto app = platform::runningApplication(pid);
    return app && !app->terminated;
}

std::optional<std::int32_t> RealSystemSource::open(const std::string& bundleId) {
    const auto url = platform::urlForApplication(bundleId);
    if (!url) return std::nullopt;
    auto launched = std::make_shared<LaunchedPid>();
    platform::openApplication(*url, false, [launched](std::optional<std::int64_t> pid) {
        {
            std::lock_guard guard(launched->lock);
            launched->pid = pid;
            launched->done = true;
        }
        launched->signalled.notify_all();
    });
    std::unique_lock guard(launched->lock);
    if (!launched->signalled.wait_for(guard, launchWait_, [&] { return launched->done; })) return std::nullopt;
    if (!launched->pid) return std::nullopt;
    return narrowPid(*launched->pid);
}

void RealSystemSource::postKey(KeyCode key, std::int32_t toPid) {
    const auto code = static_cast<std::uint16_t>(key);
    for (const bool down : {true, false}) {
        if (const auto event = platform::createKeyboardEvent(code, down)) platform::postToPid(toPid, *event);
    }
}

}  // namespace orvik::mac
