#pragma once

// The few platform calls the real sources make: accessibility, the workspace, code signing,
// session state and posted keyboard events. On this system they are answered by the desktop
// stand-in (DesktopStandIn.cpp); the sources above this layer are written against these calls
// only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvik::mac::platform {

// ---- Accessibility ----

// Result codes of accessibility calls.
using AXError = std::int32_t;
namespace AXResult {
inline constexpr AXError success = 0;
inline constexpr AXError failure = -25200;
inline constexpr AXError illegalArgument = -25201;
inline constexpr AXError invalidUIElement = -25202;
inline constexpr AXError cannotComplete = -25204;
inline constexpr AXError attributeUnsupported = -25205;
inline constexpr AXError actionUnsupported = -25206;
inline constexpr AXError noValue = -25212;
}  // namespace AXResult

// A reference-counted handle on one element of one application.
class UIElement;
using UIElementRef = std::shared_ptr<const UIElement>;

// The platform's element equality and hash: the same on-screen element however obtained.
bool elementsEqual(const UIElementRef& a, const UIElementRef& b);
std::size_t elementHash(const UIElementRef& element);

// An untyped attribute value. Text holds the platform's bytes, which need not be valid UTF-8.
struct Point {
    double x = 0, y = 0;
};
struct AttributeValue;
using AttributeList = std::vector<AttributeValue>;
struct AttributeValue {
    struct Number {
        double value = 0;
        bool integral = false;
    };
    std::variant<std::monostate, std::string, bool, Number, UIElementRef, AttributeList, Point> value;
};

UIElementRef createSystemWide();
UIElementRef createApplication(std::int32_t pid);
AXError setMessagingTimeout(const UIElementRef& element, float seconds);
AXError copyAttributeValue(const UIElementRef& element, const std::string& attribute, AttributeValue& out);
AXError copyActionNames(const UIElementRef& element, AttributeValue& out);
AXError performAction(const UIElementRef& element, const std::string& action);
AXError setAttributeValue(const UIElementRef& element, const std::string& attribute, const AttributeValue& value);
bool isProcessTrusted();
bool isProcessTrustedWithPrompt(bool prompt);

// ---- Workspace ----

struct RunningApplication {
    std::int64_t processIdentifier = 0;  // as the platform reports it; checked before narrowing
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundlePath;
    int activationPolicy = 0;  // 0: a regular application
    bool terminated = false;
};
inline constexpr int activationPolicyRegular = 0;

std::vector<RunningApplication> runningApplications();
std::optional<RunningApplication> frontmostApplication();
std::optional<RunningApplication> runningApplication(std::int32_t pid);
std::optional<std::string> urlForApplication(const std::string& bundleId);
// Opens the application at url; the completion runs later on another thread with the process id
// of the application opened, or none.
void openApplication(const std::string& url, bool activates,
                     std::function<void(std::optional<std::int64_t> processIdentifier)> completion);

// ---- Code signing ----

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSReqFailed = -67050;

struct Code {
    std::int64_t guest = 0;
};
struct StaticCode {
    std::int64_t guest = 0;
};
struct Requirement {
    std::string text;
};
using InfoValue = std::variant<std::monostate, std::string, bool, double>;
using SigningInformation = std::map<std::string, InfoValue>;
inline constexpr const char* codeInfoTeamIdentifier = "teamid";

OSStatus copyGuestWithPid(std::int32_t pid, Code& out);
OSStatus createRequirement(const std::string& text, Requirement& out);
OSStatus checkValidity(const Code& code, const Requirement* requirement);
OSStatus copyStaticCode(const Code& code, StaticCode& out);
OSStatus copySigningInformation(const StaticCode& code, std::optional<SigningInformation>& out);

// ---- Session and events ----

using SessionValue = std::variant<std::monostate, std::string, bool, double>;
std::optional<std::map<std::string, SessionValue>> copyCurrentSessionDictionary();
bool isSecureEventInputEnabled();
inline constexpr int hidSystemState = 1;
inline constexpr std::uint32_t anyInputEventType = 0xFFFFFFFFu;
double secondsSinceLastEventType(int stateId, std::uint32_t eventType);
std::uint32_t mainDisplayId();
bool displayIsAsleep(std::uint32_t display);

struct KeyboardEvent {
    std::uint16_t keyCode = 0;
    bool keyDown = false;
};
std::optional<KeyboardEvent> createKeyboardEvent(std::uint16_t keyCode, bool keyDown);
void postToPid(std::int32_t pid, const KeyboardEvent& event);

}  // namespace orvik::mac::platform
