/*
 * Plain value types for what the tool reports: accessibility element identity, windows, code
 * signatures, running apps and the session state. Their constructors bound and normalise the
 * input, while defaulted constructors and direct assignment store values unchecked. Free toJson
 * functions turn each type into an ordered Json object for the answers.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::mac {

// Answers keep their members in writing order.
using Json = nlohmann::ordered_json;

// What an accessibility element is. The constructor clips and turns empty optional texts into
// absent ones; plain assignment stores values as given.
struct Identity {
    // The only identity member that is never optional, though it is empty in a default-constructed
    // Identity.
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> identifier;

    // Skips clipping, leaving every member empty or absent.
    Identity() = default;
    Identity(std::string_view role, const std::optional<std::string>& subrole = std::nullopt,
             const std::optional<std::string>& title = std::nullopt,
             const std::optional<std::string>& description = std::nullopt,
             const std::optional<std::string>& identifier = std::nullopt);

    // True when the role or subrole names a secure text field.
    bool isSecure() const;

    // Reads the `expect` member of press and key requests; absent when the object is unusable.
    static std::optional<Identity> fromJson(const nlohmann::json& object);

    // Compares every member through the text helpers, not through raw string equality.
    friend bool operator==(const Identity& a, const Identity& b);
};

struct WindowInfo {
    std::int64_t index = 0;
    std::optional<std::string> title;

    WindowInfo() = default;
    WindowInfo(std::int64_t index, const std::optional<std::string>& title);

    friend bool operator==(const WindowInfo& a, const WindowInfo& b);
};

struct Signature {
    bool valid = false;
    bool apple = false;
    std::optional<std::string> teamId;

    Signature() = default;
    Signature(bool valid, bool apple, const std::optional<std::string>& teamId);

    friend bool operator==(const Signature& a, const Signature& b);
};

struct RunningApp {
    std::int32_t pid = 0;
    // Never optional; the constructor fills it from the bundle id when no name is given.
    std::string name;
    std::optional<std::string> bundleId;
    std::optional<std::string> path;
    bool frontmost = false;
    Signature signature;

    RunningApp() = default;
    RunningApp(std::int32_t pid, const std::optional<std::string>& name, const std::optional<std::string>& bundleId,
               const std::optional<std::string>& path, bool frontmost, Signature signature);

    friend bool operator==(const RunningApp& a, const RunningApp& b);
};

// The constructor caps windows at Limits::windows.
struct AppEntry {
    RunningApp app;
    std::vector<WindowInfo> windows;

    AppEntry() = default;
    AppEntry(RunningApp app, std::vector<WindowInfo> windows);

    // Defaulted, so it uses the RunningApp and WindowInfo equality operators member by member.
    friend bool operator==(const AppEntry& a, const AppEntry& b) = default;
};

// The constructor replaces unusable idle times and pids, so a directly assigned value can differ
// from one built through it.
struct SessionStatus {
    bool trusted = false;
    bool locked = false;
    bool secureInput = false;
    double idleSeconds = 0;
    std::optional<std::int32_t> frontmostPid;

    SessionStatus() = default;
    SessionStatus(bool trusted, bool locked, bool secureInput, double idleSeconds,
                  std::optional<std::int32_t> frontmostPid);

    friend bool operator==(const SessionStatus& a, const SessionStatus& b) = default;
};

// Optional texts and values are written as explicit nulls.
Json optionalJson(const std::optional<std::string>& text);
// Shared by toJson(Identity) and by any writer that embeds identity members in a larger object.
void writeIdentityMembers(const Identity& identity, Json& object);
Json toJson(const Identity& identity);
Json toJson(const WindowInfo& window);
Json toJson(const Signature& signature);
Json toJson(const AppEntry& entry);
Json toJson(const SessionStatus& status);

}  // namespace orvik::mac
