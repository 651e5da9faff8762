#include "StandInDesktop.hpp"

#include "DesktopCheck.hpp"

#include "MacControlCore/Sources.hpp"
#include "orvik/line_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvik::mac::platform {

bool elementsEqual(const UIElementRef& a, const UIElementRef& b) {
    return a && b && a->id == b->id;
}

std::size_t elementHash(const UIElementRef& element) {
    return element ? std::hash<std::string>()(element->id) : 0;
}

}  // namespace orvik::mac::platform

namespace orvik::mac::standin {

using namespace orvik::mac::platform;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high >= 0 && low >= 0) bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

std::optional<std::string> platformText(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    if (found->is_object() && found->contains("bytes")) return fromHex(valueOr<std::string>(*found, "bytes", ""));
    return std::nullopt;
}

std::string appElementId(std::int64_t pid) {
    return "app:" + std::to_string(pid);
}

Desktop& Desktop::shared() {
    // Never destroyed: launch completions may still run while the process exits.
    static auto* desktop = new Desktop();
    return *desktop;
}

std::unique_lock<std::mutex> Desktop::refreshed() {
    std::unique_lock lock(mutex_);
    refresh();
    return lock;
}

void Desktop::journal(const json& entry) {
    if (journalPath_.empty()) return;
    const int fd = ::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    orvik::LineWriter(fd).writeLine(entry.dump(-1, ' ', false, json::error_handler_t::replace));
    ::close(fd);
}

AXError Desktop::attribute(const std::string& id, const std::string& name, AttributeValue& out) {
    const json* element = nullptr;
    if (const AXError state = elementState(id, element); state != AXResult::success) return state;
    if (const auto set = overrides_.find(id + "\n" + name); set != overrides_.end()) {
        out = set->second;
        return AXResult::success;
    }
    const auto found = element->find(name);
    if (found == element->end()) {
        if (name == attributeName(ElementAttribute::parent)) {
            if (const auto parent = parents_.find(id); parent != parents_.end()) {
                out.value = std::make_shared<const UIElement>(parent->second);
                return AXResult::success;
            }
        }
        return AXResult::attributeUnsupported;
    }
    if (found->is_null()) return AXResult::noValue;
    if (found->is_object() && found->contains("error")) return valueOr<AXError>(*found, "error", AXResult::failure);
    out = convert(*found);
    return AXResult::success;
}

AXError Desktop::actions(const std::string& id, AttributeValue& out) {
    const json* element = nullptr;
    if (const AXError state = elementState(id, element); state != AXResult::success) return state;
    AttributeList names;
    if (const auto found = element->find("actions"); found != element->end() && found->is_array())
        for (const json& name : *found) names.push_back(convert(name));
    out.value = std::move(names);
    return AXResult::success;
}

AXError Desktop::perform(const std::string& id, const std::string& action) {
    const json* element = nullptr;
    if (const AXError state = elementState(id, element); state != AXResult::success) return state;
    if (const auto errors = element->find("actionErrors"); errors != element->end() && errors->contains(action))
        return valueOr<AXError>(*errors, action.c_str(), AXResult::failure);
    const json offered = element->value("actions", json::array());
    if (std::find(offered.begin(), offered.end(), json(action)) == offered.end()) return AXResult::actionUnsupported;
    journal({{"call", "perform"}, {"element", id}, {"action", action}});
    return AXResult::success;
}

AXError Desktop::set(const std::string& id, const std::string& name, const AttributeValue& value) {
    const json* element = nullptr;
    if (const AXError state = elementState(id, element); state != AXResult::success) return state;
    if (element->contains("setError")) return valueOr<AXError>(*element, "setError", AXResult::failure);
    overrides_[id + "\n" + name] = value;
    json entry = {{"call", "setValue"}, {"element", id}, {"attribute", name}};
    if (const auto* number = std::get_if<AttributeValue::Number>(&value.value)) entry["value"] = number->value;
    journal(entry);
    return AXResult::success;
}

std::vector<RunningApplication> Desktop::running() const {
    std::vector<RunningApplication> apps;
    for (const DescribedApp& app : apps_) apps.push_back(app.app);
    for (const RunningApplication& app : launched_) apps.push_back(app);
    return apps;
}

const DescribedApp* Desktop::appWithPid(std::int64_t pid) const {
    for (const DescribedApp& app : apps_)
        if (app.app.processIdentifier == pid) return &app;
    return nullptr;
}

std::optional<RunningApplication> Desktop::runningWithPid(std::int64_t pid) const {
    for (const RunningApplication& app : running())
        if (app.processIdentifier == pid) return app;
    return std::nullopt;
}

std::optional<RunningApplication> Desktop::frontmost() const {
    return frontmost_ ? runningWithPid(*frontmost_) : std::nullopt;
}

std::optional<std::string> Desktop::applicationPath(const std::string& bundleId) const {
    for (const InstalledApp& app : installed_)
        if (app.bundleId == bundleId) return app.path;
    for (const RunningApplication& app : running())
        if (app.bundleIdentifier == bundleId && app.bundlePath) return app.bundlePath;
    return std::nullopt;
}

std::pair<std::optional<std::int64_t>, int> Desktop::launchFor(const std::string& path, std::optional<std::string>& bundleId) {
    for (const RunningApplication& app : running())
        if (app.bundlePath == path) return {app.processIdentifier, 0};
    for (const InstalledApp& app : installed_) {
        if (app.path != path) continue;
        bundleId = app.bundleId;
        return {app.launchPid, app.delayMs};
    }
    return {std::nullopt, 0};
}

void Desktop::addLaunched(std::int64_t pid, const std::optional<std::string>& bundleId, const std::string& path) {
    if (runningWithPid(pid)) return;
    RunningApplication app;
    app.processIdentifier = pid;
    app.bundleIdentifier = bundleId;
    app.localizedName = bundleId;
    app.bundlePath = path;
    launched_.push_back(std::move(app));
}

AXError Desktop::elementState(const std::string& id, const json*& element) const {
    const auto found = elements_.find(id);
    if (found == elements_.end() || !found->second.is_object()) return AXResult::invalidUIElement;
    if (valueOr(found->second, "gone", false)) return AXResult::invalidUIElement;
    if (valueOr(found->second, "timeout", false)) return AXResult::cannotComplete;
    element = &found->second;
    return AXResult::success;
}

AttributeValue Desktop::convert(const json& value) {
    AttributeValue out;
    if (value.is_string()) out.value = value.get<std::string>();
    else if (value.is_boolean()) out.value = value.get<bool>();
    else if (value.is_number()) out.value = AttributeValue::Number{value.get<double>(), !value.is_number_float()};
    else if (value.is_array()) {
        AttributeList list;
        for (const json& item : value) list.push_back(convert(item));
        out.value = std::move(list);
    } else if (value.is_object() && value.contains("ref")) {
        out.value = std::make_shared<const UIElement>(valueOr<std::string>(value, "ref", ""));
    } else if (value.is_object() && value.contains("bytes")) {
        out.value = fromHex(valueOr<std::string>(value, "bytes", ""));
    } else if (value.is_object() && value.contains("point")) {
        out.value = Point{};  // only its kind matters: it is not shown as text
    }
    return out;
}

Stamp Desktop::stampOf(const std::string& path) {
    Stamp stamp;
    stamp.path = path;
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return stamp;
}

void Desktop::refresh() {
    const char* variable = std::getenv(desktopVariable);
    const Stamp now = stampOf(variable ? variable : "");
    if (loaded_ && now == stamp_) return;
    json parsed = json::object();
    if (now.path.empty()) {
        warnOnce(std::string(desktopVariable) + " is not set");
    } else {
        std::ifstream file(now.path, std::ios::binary);
        std::stringstream text;
        if (file) text << file.rdbuf();
        parsed = json::parse(text.str(), nullptr, false);
        // A description being rewritten in place may be half written: keep the last good one.
        if (parsed.is_discarded() || !parsed.is_object()) {
            if (!loaded_)
                warnOnce(std::string(desktopVariable) + " names " + now.path +
                         (file ? ", which does not hold a JSON object" : ", which cannot be read"));
            return;
        }
    }
    stamp_ = now;
    loaded_ = true;
    load(parsed);
    warnMistyped(parsed, now.path);
}

// Each version of the description that has members of the wrong type says which, once.
void Desktop::warnMistyped(const json& root, const std::string& path) {
    const auto wrong = mistypedMembers(root);
    if (wrong.empty()) return;
    std::string list;
    for (const auto& member : wrong) list += (list.empty() ? "" : ", ") + member;
    std::fprintf(stderr, "orvik-mac-control: %s names %s, whose members of the wrong type count as absent: %s\n",
                 desktopVariable, path.c_str(), list.c_str());
}

// A user who forgot the variable, or named a file that is not there, would otherwise see only
// an empty, untrusted desktop: say why once, on standard error (the protocol stays as it is).
void Desktop::warnOnce(const std::string& why) {
    if (warned_) return;
    warned_ = true;
    std::fprintf(stderr, "orvik-mac-control: %s: the desktop stand-in is empty and not trusted\n", why.c_str());
}

void Desktop::load(const json& root) {
    description = root;
    journalPath_ = valueOr<std::string>(root, "journal", "");
    frontmost_ = root.contains("frontmost") && root["frontmost"].is_number_integer()
                     ? std::optional<std::int64_t>(root["frontmost"].get<std::int64_t>())
                     : std::nullopt;
    apps_.clear();
    for (const json& entry : root.value("apps", json::array())) {
        if (!entry.is_object()) continue;
        DescribedApp item;
        item.app.processIdentifier = valueOr<std::int64_t>(entry, "pid", 0);
        item.app.localizedName = platformText(entry, "name");
        item.app.bundleIdentifier = platformText(entry, "bundleId");
        item.app.bundlePath = platformText(entry, "path");
        item.app.activationPolicy = valueOr(entry, "policy", activationPolicyRegular);
        item.app.terminated = valueOr(entry, "terminated", false);
        if (entry.contains("signature") && entry["signature"].is_object()) item.signature = entry["signature"];
        apps_.push_back(std::move(item));
    }
    installed_.clear();
    for (const json& entry : root.value("installed", json::array())) {
        if (!entry.is_object()) continue;
        InstalledApp item;
        item.bundleId = valueOr<std::string>(entry, "bundleId", "");
        item.path = valueOr<std::string>(entry, "path", "/Applications/" + item.bundleId + ".app");
        if (entry.contains("launch") && entry["launch"].is_object()) {
            const json& launch = entry["launch"];
            if (launch.contains("pid") && launch["pid"].is_number_integer()) item.launchPid = launch["pid"].get<std::int64_t>();
            item.delayMs = valueOr(launch, "delayMs", 0);
        }
        installed_.push_back(std::move(item));
    }
    elements_.clear();
    parents_.clear();
    const json elements = root.value("elements", json::object());
    if (elements.is_object())
        for (const auto& [id, element] : elements.items()) elements_[id] = element;
    for (const auto& [id, element] : elements_) {
        if (!element.is_object()) continue;
        for (const char* list : {attributeName(ListAttribute::children), attributeName(ListAttribute::windows)}) {
            const auto found = element.find(list);
            if (found == element.end() || !found->is_array()) continue;
            for (const json& child : *found)
                if (child.is_object() && child.contains("ref") && child["ref"].is_string())
                    parents_.emplace(child["ref"].get<std::string>(), id);
        }
    }
    overrides_.clear();
    launched_.clear();
}

}  // namespace orvik::mac::standin
