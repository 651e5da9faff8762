#include "StandInDesktop.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

namespace orvik::mac::standin {

using namespace orvik::mac::platform;

namespace {

template <class T>
T setting(const char* name, T fallback) {
    auto lock = Desktop::shared().refreshed();
    return valueOr(Desktop::shared().description, name, fallback);
}

const std::string& idOf(const UIElementRef& element) {
    static const std::string none;
    return element ? element->id : none;
}

}  // namespace

}  // namespace orvik::mac::standin

namespace orvik::mac::platform {

using standin::Desktop;
using nlohmann::json;

UIElementRef createSystemWide() {
    return std::make_shared<const UIElement>(standin::systemWideId);
}

UIElementRef createApplication(std::int32_t pid) {
    return std::make_shared<const UIElement>(standin::appElementId(pid));
}

AXError setMessagingTimeout(const UIElementRef& element, float seconds) {
    auto lock = Desktop::shared().refreshed();
    Desktop::shared().journal({{"call", "messagingTimeout"}, {"element", standin::idOf(element)}, {"seconds", seconds}});
    return AXResult::success;
}

AXError copyAttributeValue(const UIElementRef& element, const std::string& attribute, AttributeValue& out) {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().attribute(standin::idOf(element), attribute, out);
}

AXError copyActionNames(const UIElementRef& element, AttributeValue& out) {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().actions(standin::idOf(element), out);
}

AXError performAction(const UIElementRef& element, const std::string& action) {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().perform(standin::idOf(element), action);
}

AXError setAttributeValue(const UIElementRef& element, const std::string& attribute, const AttributeValue& value) {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().set(standin::idOf(element), attribute, value);
}

bool isProcessTrusted() {
    return standin::setting("trusted", false);
}

bool isProcessTrustedWithPrompt(bool prompt) {
    auto lock = Desktop::shared().refreshed();
    const bool trusted = standin::valueOr(Desktop::shared().description, "trusted", false);
    if (prompt && !trusted) Desktop::shared().journal({{"call", "prompt"}});
    return trusted;
}

std::vector<RunningApplication> runningApplications() {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().running();
}

std::optional<RunningApplication> frontmostApplication() {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().frontmost();
}

std::optional<RunningApplication> runningApplication(std::int32_t pid) {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().runningWithPid(pid);
}

std::optional<std::string> urlForApplication(const std::string& bundleId) {
    auto lock = Desktop::shared().refreshed();
    return Desktop::shared().applicationPath(bundleId);
}

void openApplication(const std::string& url, bool activates,
                     std::function<void(std::optional<std::int64_t> processIdentifier)> completion) {
    auto lock = Desktop::shared().refreshed();
    Desktop::shared().journal({{"call", "open"}, {"url", url}, {"activates", activates}});
    std::optional<std::string> bundleId;
    const auto [pid, delayMs] = Desktop::shared().launchFor(url, bundleId);
    std::thread([pid = pid, delayMs = delayMs, bundleId, url, completion = std::move(completion)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        {
            auto lock = Desktop::shared().refreshed();
            if (pid) {
                Desktop::shared().addLaunched(*pid, bundleId, url);
                Desktop::shared().journal({{"call", "launched"}, {"url", url}, {"pid", *pid}});
            }
        }
        completion(pid);
    }).detach();
}

OSStatus copyGuestWithPid(std::int32_t pid, Code& out) {
    auto lock = Desktop::shared().refreshed();
    const auto* app = Desktop::shared().appWithPid(pid);
    if (!app || !app->signature || app->app.terminated) return errSecCSNoSuchCode;
    out.guest = pid;
    return errSecSuccess;
}

OSStatus createRequirement(const std::string& text, Requirement& out) {
    if (text.empty()) return errSecCSReqFailed;
    out.text = text;
    return errSecSuccess;
}

OSStatus checkValidity(const Code& code, const Requirement* requirement) {
    auto lock = Desktop::shared().refreshed();
    const auto* app = Desktop::shared().appWithPid(code.guest);
    if (!app || !app->signature) return errSecCSNoSuchCode;
    if (!standin::valueOr(*app->signature, "valid", true)) return errSecCSUnsigned;
    if (requirement && !(requirement->text == "anchor apple" && standin::valueOr(*app->signature, "apple", false)))
        return errSecCSReqFailed;
    return errSecSuccess;
}

OSStatus copyStaticCode(const Code& code, StaticCode& out) {
    auto lock = Desktop::shared().refreshed();
    const auto* app = Desktop::shared().appWithPid(code.guest);
    if (!app || !app->signature) return errSecCSNoSuchCode;
    out.guest = code.guest;
    return errSecSuccess;
}

OSStatus copySigningInformation(const StaticCode& code, std::optional<SigningInformation>& out) {
    auto lock = Desktop::shared().refreshed();
    const auto* app = Desktop::shared().appWithPid(code.guest);
    if (!app || !app->signature) return errSecCSNoSuchCode;
    SigningInformation information;
    if (const auto team = standin::platformText(*app->signature, "teamId")) information[codeInfoTeamIdentifier] = *team;
    else if (app->signature->contains("teamId") && (*app->signature)["teamId"].is_number())
        information[codeInfoTeamIdentifier] = (*app->signature)["teamId"].get<double>();
    out = std::move(information);
    return errSecSuccess;
}

std::optional<std::map<std::string, SessionValue>> copyCurrentSessionDictionary() {
    auto lock = Desktop::shared().refreshed();
    const json& root = Desktop::shared().description;
    const auto found = root.find("session");
    if (found == root.end() || !found->is_object()) return std::nullopt;
    std::map<std::string, SessionValue> session;
    for (const auto& [key, value] : found->items()) {
        if (value.is_boolean()) session[key] = value.get<bool>();
        else if (value.is_string()) session[key] = value.get<std::string>();
        else if (value.is_number()) session[key] = value.get<double>();
        else session[key] = std::monostate{};
    }
    return session;
}

bool isSecureEventInputEnabled() {
    return standin::setting("secureInput", false);
}

double secondsSinceLastEventType(int stateId, std::uint32_t eventType) {
    auto lock = Desktop::shared().refreshed();
    const json& root = Desktop::shared().description;
    const auto found = root.find("idleSeconds");
    if (found == root.end()) return 0;
    if (found->is_number()) return found->get<double>();
    const std::string text = found->is_string() ? found->get<std::string>() : "";
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    return 0;
}

std::uint32_t mainDisplayId() {
    return 1;
}

bool displayIsAsleep(std::uint32_t display) {
    return standin::setting("displayAsleep", false);
}

std::optional<KeyboardEvent> createKeyboardEvent(std::uint16_t keyCode, bool keyDown) {
    if (standin::setting("keyEventsFail", false)) return std::nullopt;
    return KeyboardEvent{keyCode, keyDown};
}

void postToPid(std::int32_t pid, const KeyboardEvent& event) {
    auto lock = Desktop::shared().refreshed();
    Desktop::shared().journal({{"call", "postKey"}, {"pid", pid}, {"keyCode", event.keyCode}, {"keyDown", event.keyDown}});
}

}  // namespace orvik::mac::platform
