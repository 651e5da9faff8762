#pragma once

// The desktop the stand-in describes: the description file, re-read when it changes, the values
// and launches added since, and the journal of side effects. See DesktopStandIn.hpp.

#include "DesktopStandIn.hpp"
#include "Platform.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik::mac::platform {

class UIElement {
public:
    explicit UIElement(std::string id) : id(std::move(id)) {}
    const std::string id;
};

}  // namespace orvik::mac::platform

namespace orvik::mac::standin {

using nlohmann::json;
using platform::AttributeList;
using platform::AttributeValue;
using platform::AXError;
using platform::RunningApplication;

inline constexpr const char* systemWideId = "system-wide";

// The element id of an application's element.
std::string appElementId(std::int64_t pid);

// A text member that may also be given as raw bytes ({"bytes": "hex"}).
std::optional<std::string> platformText(const json& object, const char* name);

template <class T>
T valueOr(const json& object, const char* name, T fallback) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return fallback;
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

struct DescribedApp {
    RunningApplication app;
    std::optional<json> signature;
};

struct InstalledApp {
    std::string bundleId;
    std::string path;
    std::optional<std::int64_t> launchPid;
    int delayMs = 0;
};

struct Stamp {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    std::int64_t modified = 0;
    bool operator==(const Stamp&) const = default;
};

// One desktop per process; every call takes its lock through refreshed().
class Desktop {
public:
    static Desktop& shared();
    std::unique_lock<std::mutex> refreshed();
    void journal(const json& entry);
    AXError attribute(const std::string& id, const std::string& name, AttributeValue& out);
    AXError actions(const std::string& id, AttributeValue& out);
    AXError perform(const std::string& id, const std::string& action);
    AXError set(const std::string& id, const std::string& name, const AttributeValue& value);
    std::vector<RunningApplication> running() const;
    const DescribedApp* appWithPid(std::int64_t pid) const;
    std::optional<RunningApplication> runningWithPid(std::int64_t pid) const;
    std::optional<RunningApplication> frontmost() const;
    std::optional<std::string> applicationPath(const std::string& bundleId) const;
    // What opening the application at path will report, and after how long.
    std::pair<std::optional<std::int64_t>, int> launchFor(const std::string& path, std::optional<std::string>& bundleId);
    void addLaunched(std::int64_t pid, const std::optional<std::string>& bundleId, const std::string& path);
    json description;  // the whole description, for the plain settings

private:
    Desktop() = default;
    AXError elementState(const std::string& id, const json*& element) const;
    static AttributeValue convert(const json& value);
    static Stamp stampOf(const std::string& path);
    void refresh();
    void warnOnce(const std::string& why);
    static void warnMistyped(const json& root, const std::string& path);
    void load(const json& root);

    std::mutex mutex_;
    bool loaded_ = false;
    bool warned_ = false;
    Stamp stamp_;
    std::string journalPath_;
    std::optional<std::int64_t> frontmost_;
    std::vector<DescribedApp> apps_;
    std::vector<InstalledApp> installed_;
    std::unordered_map<std::string, json> elements_;
    std::unordered_map<std::string, std::string> parents_;
    std::unordered_map<std::string, AttributeValue> overrides_;
    std::vector<RunningApplication> launched_;
};

}  // namespace orvik::mac::standin
