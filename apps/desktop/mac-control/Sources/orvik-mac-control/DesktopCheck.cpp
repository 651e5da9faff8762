#include "DesktopCheck.hpp"

#include <initializer_list>
#include <utility>

namespace orvik::mac::standin {

namespace {

using nlohmann::json;

enum class Kind { boolean, integer, string, text, idle, object, array, teamId };

bool fits(const json& value, Kind kind) {
    switch (kind) {
    case Kind::boolean: return value.is_boolean();
    case Kind::integer: return value.is_number_integer();
    case Kind::string: return value.is_string();
    case Kind::text: return value.is_string() || (value.is_object() && value.contains("bytes") && value["bytes"].is_string());
    case Kind::idle:
        return value.is_number() || value == "nan" || value == "inf" || value == "-inf";
    case Kind::object: return value.is_object();
    case Kind::array: return value.is_array();
    case Kind::teamId: return value.is_number() || fits(value, Kind::text);
    }
    return false;
}

const char* needed(Kind kind) {
    switch (kind) {
    case Kind::boolean: return "a boolean";
    case Kind::integer: return "an integer";
    case Kind::string: return "a string";
    case Kind::text: return "a string or {\"bytes\": hex}";
    case Kind::idle: return "a number, \"nan\", \"inf\" or \"-inf\"";
    case Kind::object: return "an object";
    case Kind::array: return "an array";
    case Kind::teamId: return "a string, {\"bytes\": hex} or a number";
    }
    return "";
}

using Members = std::initializer_list<std::pair<const char*, Kind>>;

const Members topMembers = {
    {"journal", Kind::string},      {"trusted", Kind::boolean},      {"secureInput", Kind::boolean},
    {"idleSeconds", Kind::idle},    {"displayAsleep", Kind::boolean}, {"session", Kind::object},
    {"frontmost", Kind::integer},   {"keyEventsFail", Kind::boolean}, {"apps", Kind::array},
    {"installed", Kind::array},     {"elements", Kind::object},
};
const Members appMembers = {
    {"pid", Kind::integer}, {"name", Kind::text},         {"bundleId", Kind::text},
    {"path", Kind::text},   {"policy", Kind::integer},    {"terminated", Kind::boolean},
    {"signature", Kind::object},
};
const Members signatureMembers = {{"valid", Kind::boolean}, {"apple", Kind::boolean}, {"teamId", Kind::teamId}};
const Members installedMembers = {{"bundleId", Kind::string}, {"path", Kind::string}, {"launch", Kind::object}};
const Members launchMembers = {{"pid", Kind::integer}, {"delayMs", Kind::integer}};
const Members elementMembers = {
    {"actions", Kind::array}, {"actionErrors", Kind::object}, {"gone", Kind::boolean}, {"timeout", Kind::boolean}};

// Adds each listed member of `object` that is present (null counts as absent) and does not fit.
void check(const json& object, const std::string& at, Members members, std::vector<std::string>& out) {
    for (const auto& [name, kind] : members) {
        const auto found = object.find(name);
        if (found == object.end() || found->is_null() || fits(*found, kind)) continue;
        out.push_back(at + name + " (" + needed(kind) + ")");
    }
}

// Every entry of the array member `name` must be an object; each is checked with `members`, and
// `nested` then looks inside it.
template <class Nested>
void checkEntries(const json& root, const char* name, Members members, std::vector<std::string>& out, Nested nested) {
    const auto list = root.find(name);
    if (list == root.end() || !list->is_array()) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const json& entry = (*list)[i];
        const std::string at = std::string(name) + "[" + std::to_string(i) + "]";
        if (!entry.is_object()) {
            out.push_back(at + " (an object)");
            continue;
        }
        check(entry, at + ".", members, out);
        nested(entry, at + ".", out);
    }
}

// A member that must be an object and is one: its own members are checked.
void checkInner(const json& object, const std::string& at, const char* name, Members members,
                std::vector<std::string>& out) {
    const auto found = object.find(name);
    if (found != object.end() && found->is_object()) check(*found, at + name + ".", members, out);
}

}  // namespace

std::vector<std::string> mistypedMembers(const json& root) {
    std::vector<std::string> out;
    if (!root.is_object()) return out;
    check(root, "", topMembers, out);
    checkEntries(root, "apps", appMembers, out, [](const json& app, const std::string& at, auto& found) {
        checkInner(app, at, "signature", signatureMembers, found);
    });
    checkEntries(root, "installed", installedMembers, out, [](const json& app, const std::string& at, auto& found) {
        checkInner(app, at, "launch", launchMembers, found);
    });
    const auto elements = root.find("elements");
    if (elements != root.end() && elements->is_object()) {
        for (const auto& [id, element] : elements->items()) {
            const std::string at = "elements." + id;
            if (!element.is_object()) out.push_back(at + " (an object)");
            else check(element, at + ".", elementMembers, out);
        }
    }
    return out;
}

}  // namespace orvik::mac::standin
