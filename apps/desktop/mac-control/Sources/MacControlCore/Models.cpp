/*
 * Implements the model constructors, which clip every text to its limit in Limits, and the JSON
 * writers for the answers. Optional texts go through clipNonEmpty and role through clip, so the
 * stored values are already bounded when they reach the writers. Equality compares texts through
 * sameText and sameOptionalText rather than plain string equality. Identity::fromJson parses the
 * expect member and builds its Identity through the same clipping constructor. The writers always
 * emit every member in a fixed order, writing absent values as null.
 */
#include "MacControlCore/Models.hpp"

#include "MacControlCore/Sources.hpp"
#include "MacControlCore/Text.hpp"

#include <cmath>

namespace orvik::mac {

// Role is clipped but never made absent. Description and identifier reuse the title limit.
Identity::Identity(std::string_view role, const std::optional<std::string>& subrole,
                   const std::optional<std::string>& title, const std::optional<std::string>& description,
                   const std::optional<std::string>& identifier)
    : role(clip(role, Limits::role)),
      subrole(clipNonEmpty(subrole, Limits::role)),
      title(clipNonEmpty(title, Limits::title)),
      description(clipNonEmpty(description, Limits::title)),
      identifier(clipNonEmpty(identifier, Limits::title)) {}

// A match on either the role or the subrole is enough. The read operation uses this to withhold a
// node's value.
bool Identity::isSecure() const {
    return sameText(role, AXName::secureTextField) || (subrole && sameText(*subrole, AXName::secureTextField));
}

std::optional<Identity> Identity::fromJson(const nlohmann::json& object) {
    // Role is required and must be a string. The other four members may be missing or null, but
    // any other non-string type rejects the whole object, so {"role": "x", "title": 5} yields
    // nullopt.
    if (!object.is_object()) return std::nullopt;
    const auto role = object.find("role");
    if (role == object.end() || !role->is_string()) return std::nullopt;
    std::optional<std::string> texts[4];
    const char* names[4] = {"subrole", "title", "description", "identifier"};
    for (int i = 0; i < 4; ++i) {
        const auto member = object.find(names[i]);
        if (member == object.end() || member->is_null()) continue;
        if (!member->is_string()) return std::nullopt;
        texts[i] = member->get<std::string>();
    }
    // Building through the constructor applies clipping here too, and an empty title becomes
    // absent.
    return Identity(role->get<std::string>(), texts[0], texts[1], texts[2], texts[3]);
}

bool operator==(const Identity& a, const Identity& b) {
    return sameText(a.role, b.role) && sameOptionalText(a.subrole, b.subrole) && sameOptionalText(a.title, b.title) &&
           sameOptionalText(a.description, b.description) && sameOptionalText(a.identifier, b.identifier);
}

WindowInfo::WindowInfo(std::int64_t index, const std::optional<std::string>& title)
    : index(index), title(clipNonEmpty(title, Limits::title)) {}

bool operator==(const WindowInfo& a, const WindowInfo& b) {
    return a.index == b.index && sameOptionalText(a.title, b.title);
}

Signature::Signature(bool valid, bool apple, const std::optional<std::string>& teamId)
    : valid(valid), apple(apple), teamId(clipNonEmpty(teamId, Limits::teamId)) {}

bool operator==(const Signature& a, const Signature& b) {
    return a.valid == b.valid && a.apple == b.apple && sameOptionalText(a.teamId, b.teamId);
}

RunningApp::RunningApp(std::int32_t pid, const std::optional<std::string>& name,
                       const std::optional<std::string>& bundleId, const std::optional<std::string>& path,
                       bool frontmost, Signature signature)
    : pid(pid),
      name(clip(name ? *name : bundleId ? *bundleId : std::string(), Limits::appName)),
      bundleId(clipNonEmpty(bundleId, Limits::bundleId)),
      path(clipNonEmpty(path, Limits::path)),
      frontmost(frontmost),
      signature(std::move(signature)) {}

bool operator==(const RunningApp& a, const RunningApp& b) {
    return a.pid == b.pid && sameText(a.name, b.name) && sameOptionalText(a.bundleId, b.bundleId) &&
           sameOptionalText(a.path, b.path) && a.frontmost == b.frontmost && a.signature == b.signature;
}

AppEntry::AppEntry(RunningApp app, std::vector<WindowInfo> windows) : app(std::move(app)), windows(std::move(windows)) {
    // Keeps the first Limits::windows entries and drops the rest.
    if (static_cast<std::int64_t>(this->windows.size()) > Limits::windows) this->windows.resize(Limits::windows);
}

SessionStatus::SessionStatus(bool trusted, bool locked, bool secureInput, double idleSeconds,
                             std::optional<std::int32_t> frontmostPid)
    : trusted(trusted),
      locked(locked),
      secureInput(secureInput),
      idleSeconds(std::isfinite(idleSeconds) && idleSeconds >= 0 ? idleSeconds : 0),
      frontmostPid(frontmostPid && *frontmostPid > 0 ? frontmostPid : std::nullopt) {}

Json optionalJson(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Writes into an object the caller is building, so the five identity members can sit beside other
// members. All five are always written.
void writeIdentityMembers(const Identity& identity, Json& object) {
    object["role"] = identity.role;
    object["subrole"] = optionalJson(identity.subrole);
    object["title"] = optionalJson(identity.title);
    object["description"] = optionalJson(identity.description);
    object["identifier"] = optionalJson(identity.identifier);
}

Json toJson(const Identity& identity) {
    Json object = Json::object();
    writeIdentityMembers(identity, object);
    return object;
}

Json toJson(const WindowInfo& window) {
    Json object = Json::object();
    object["index"] = window.index;
    object["title"] = optionalJson(window.title);
    return object;
}

Json toJson(const Signature& signature) {
    Json object = Json::object();
    object["valid"] = signature.valid;
    object["apple"] = signature.apple;
    object["teamId"] = optionalJson(signature.teamId);
    return object;
}

Json toJson(const AppEntry& entry) {
    Json object = Json::object();
    // The app's members are written flat at the top level, not nested, with the windows array
    // last.
    object["pid"] = entry.app.pid;
    object["name"] = entry.app.name;
    object["bundleId"] = optionalJson(entry.app.bundleId);
    object["path"] = optionalJson(entry.app.path);
    object["frontmost"] = entry.app.frontmost;
    object["signature"] = toJson(entry.app.signature);
    Json windows = Json::array();
    for (const WindowInfo& window : entry.windows) windows.push_back(toJson(window));
    object["windows"] = std::move(windows);
    return object;
}

Json toJson(const SessionStatus& status) {
    Json object = Json::object();
    object["trusted"] = status.trusted;
    object["locked"] = status.locked;
    object["secureInput"] = status.secureInput;
    object["idleSeconds"] = status.idleSeconds;
    // An absent frontmost pid is written as null.
    object["frontmostPid"] = status.frontmostPid ? Json(*status.frontmostPid) : Json(nullptr);
    return object;
}

}  // namespace orvik::mac
