/*
 * Parses one protocol line into a Request in two stages that fail differently. readRaw only checks
 * JSON types and throws Malformed, which becomes the fixed message "malformed request". validate
 * then checks, per op, that the needed members are present, in range and one of the known words,
 * throwing InvalidRequest with a specific message. Lines that are not a JSON object or lack a
 * string id come back as Ignored rather than Invalid, since Invalid carries the id.
 */
#include "MacControlCore/Requests.hpp"

#include "MacControlCore/RefStore.hpp"
#include "MacControlCore/Text.hpp"

#include <limits>

namespace orvik::mac {

namespace {

using nlohmann::json;

// Every member the protocol knows, exactly as sent; a wrong JSON type makes the line malformed.
struct RawRequest {
    std::string op;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> window;
    std::optional<std::string> ref;
    std::optional<std::string> scope;
    std::optional<bool> refind;
    std::optional<std::vector<std::string>> path;
    std::optional<Identity> expect;
    std::optional<std::string> key;
    std::optional<std::string> direction;
    std::optional<std::string> bundleId;
};

// Thrown by the member readers whenever a present member has the wrong JSON type.
struct Malformed {};

// Thrown by fail; the message is sent back as given.
struct InvalidRequest {
    std::string message;
};

const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    // A null member counts as absent, so "ref": null behaves like no ref.
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::optional<std::string> stringMember(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw Malformed{};
    return value->get<std::string>();
}

std::optional<std::int64_t> integerMember(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    // Unsigned values above the int64 maximum are malformed, not wrapped.
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Malformed{};
        return static_cast<std::int64_t>(unsignedValue);
    }
    // A float such as 3.0 is not an integer here and makes the request malformed.
    if (!value->is_number_integer()) throw Malformed{};
    return value->get<std::int64_t>();
}

std::optional<bool> booleanMember(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) throw Malformed{};
    return value->get<bool>();
}

std::optional<std::vector<std::string>> stringsMember(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    // Any non-string item rejects the whole array, while an empty array passes here and is judged
    // by checkedPath.
    if (!value->is_array()) throw Malformed{};
    std::vector<std::string> texts;
    for (const json& item : *value) {
        if (!item.is_string()) throw Malformed{};
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::optional<Identity> identityMember(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value) return std::nullopt;
    auto identity = Identity::fromJson(*value);
    // A present expect that fromJson cannot use is malformed, not invalid.
    if (!identity) throw Malformed{};
    return identity;
}

// Reads every known member whatever the op, so a wrongly typed member an op never uses, as in
// status with "pid": "7", still makes the line malformed.
RawRequest readRaw(const json& object) {
    RawRequest raw;
    const auto op = stringMember(object, "op");
    if (!op) throw Malformed{};
    raw.op = *op;
    raw.pid = integerMember(object, "pid");
    raw.window = integerMember(object, "window");
    raw.ref = stringMember(object, "ref");
    raw.scope = stringMember(object, "scope");
    raw.refind = booleanMember(object, "refind");
    raw.path = stringsMember(object, "path");
    raw.expect = identityMember(object, "expect");
    raw.key = stringMember(object, "key");
    raw.direction = stringMember(object, "direction");
    raw.bundleId = stringMember(object, "bundleId");
    return raw;
}

[[noreturn]] void fail(const std::string& message) {
    throw InvalidRequest{message};
}

// The range is checked on the 64-bit value before it is narrowed to a process id.
std::int32_t checkedPid(const RawRequest& raw) {
    // For example, 0 and 2147483648 both fail with "invalid pid".
    if (!raw.pid) fail("missing pid");
    if (*raw.pid < 1 || *raw.pid > std::numeric_limits<std::int32_t>::max()) fail("invalid pid");
    return static_cast<std::int32_t>(*raw.pid);
}

std::string requiredRef(const RawRequest& raw) {
    if (!raw.ref) fail("missing ref");
    if (!isValidRef(*raw.ref)) fail("invalid ref");
    return *raw.ref;
}

std::optional<std::string> optionalRef(const RawRequest& raw) {
    // An absent ref passes, but a present one must have the valid "ax_<n>" form.
    if (raw.ref && !isValidRef(*raw.ref)) fail("invalid ref");
    return raw.ref;
}

Identity requiredExpect(const RawRequest& raw) {
    if (!raw.expect) fail("missing expect");
    return *raw.expect;
}

std::vector<std::string> checkedPath(const RawRequest& raw) {
    if (!raw.path) fail("missing path");
    for (const std::string& title : *raw.path)
        if (title.empty() || utf16Length(title) > menuTitleMax) fail("invalid path");
    // The path must hold 1 to menuPathItemsMax titles; an empty path skips the loop above and
    // fails here.
    if (raw.path->empty() || raw.path->size() > menuPathItemsMax) fail("invalid path");
    return *raw.path;
}

// Words must match exactly. A missing word is allowed only when no message is given for it, so
// callers that pass one may dereference the result.
template <class Enum, std::size_t N>
std::optional<Enum> choice(const std::optional<std::string>& text, const std::pair<const char*, Enum> (&forms)[N],
                           const char* missing, const char* invalid) {
    if (!text) {
        if (missing) fail(missing);
        return std::nullopt;
    }
    for (const auto& [wire, value] : forms)
        if (*text == wire) return value;
    fail(invalid);
}

constexpr std::pair<const char*, RequestedScope> scopeForms[] = {
    {"window", RequestedScope::window}, {"sheet", RequestedScope::sheet}, {"menu", RequestedScope::menu}};
// "return" and "enter" are kept as separate keys.
constexpr std::pair<const char*, HelperKey> keyForms[] = {
    {"space", HelperKey::space}, {"return", HelperKey::returnKey}, {"enter", HelperKey::enter}};
constexpr std::pair<const char*, ScrollDirection> directionForms[] = {{"up", ScrollDirection::up},
                                                                      {"down", ScrollDirection::down},
                                                                      {"left", ScrollDirection::left},
                                                                      {"right", ScrollDirection::right}};

Request validate(const RawRequest& raw) {
    const std::string& op = raw.op;
    // Ops without parameters ignore every other member once its type has passed readRaw.
    if (op == "status") return request::Status{};
    if (op == "prompt") return request::Prompt{};
    if (op == "apps") return request::Apps{};
    if (op == "read") {
        request::Read read{checkedPid(raw), std::nullopt, std::nullopt, std::nullopt};
        // Only negative indexes are rejected here; indexes past the last window fail later in
        // pickWindow.
        if (raw.window && *raw.window < 0) fail("invalid window");
        read.window = raw.window;
        read.ref = optionalRef(raw);
        read.scope = choice(raw.scope, scopeForms, nullptr, "invalid scope");
        return read;
    }
    if (op == "target") {
        const std::int32_t pid = checkedPid(raw);
        std::string ref = requiredRef(raw);
        // Refind has no default and must be sent as an explicit boolean.
        if (!raw.refind) fail("missing refind");
        return request::Target{pid, std::move(ref), *raw.refind};
    }
    if (op == "focused") return request::Focused{checkedPid(raw)};
    if (op == "menu") {
        const std::int32_t pid = checkedPid(raw);
        return request::Menu{pid, checkedPath(raw)};
    }
    if (op == "press") {
        const std::int32_t pid = checkedPid(raw);
        std::string ref = requiredRef(raw);
        return request::Press{pid, std::move(ref), requiredExpect(raw)};
    }
    if (op == "key") {
        const std::int32_t pid = checkedPid(raw);
        std::string ref = requiredRef(raw);
        const HelperKey key = *choice(raw.key, keyForms, "missing key", "invalid key");
        return request::Key{pid, std::move(ref), key, requiredExpect(raw)};
    }
    if (op == "scroll") {
        const std::int32_t pid = checkedPid(raw);
        auto ref = optionalRef(raw);
        const ScrollDirection direction = *choice(raw.direction, directionForms, "missing direction", "invalid direction");
        return request::Scroll{pid, std::move(ref), direction};
    }
    if (op == "open") {
        if (!raw.bundleId) fail("missing bundleId");
        // The length is measured in UTF-16 units, like the other text limits.
        if (raw.bundleId->empty() || utf16Length(*raw.bundleId) > Limits::bundleId) fail("invalid bundleId");
        return request::Open{*raw.bundleId};
    }
    // The id is still echoed, so the sender learns that its op was unknown.
    fail("unknown op");
}

}  // namespace

ParsedLine parseRequestLine(std::string_view line) {
    // Parsing with exceptions turned off yields a discarded value for bad JSON instead of
    // throwing.
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return parsed::Ignored{};
    const auto id = object.find("id");
    // The id is checked before any other member, so a malformed line without a usable id is
    // Ignored, not reported.
    if (id == object.end() || !id->is_string()) return parsed::Ignored{};
    std::string text = id->get<std::string>();
    RawRequest raw;
    try {
        raw = readRaw(object);
    } catch (const Malformed&) {
        return parsed::Invalid{std::move(text), "malformed request"};
    }
    std::optional<Request> request;
    try {
        // Runs only after every member has the right type, so validate can rely on those types.
        request = validate(raw);
    } catch (const InvalidRequest& invalid) {
        return parsed::Invalid{std::move(text), invalid.message};
    }
    return parsed::Valid{std::move(text), std::move(*request)};
}

}  // namespace orvik::mac
