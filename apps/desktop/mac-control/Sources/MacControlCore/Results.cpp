#include "MacControlCore/Results.hpp"

#include "MacControlCore/Text.hpp"

namespace orvik::mac {

namespace {

Json stringArray(const std::vector<std::string>& texts) {
    Json array = Json::array();
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

template <class Enum, std::size_t N>
std::optional<Enum> fromWire(std::string_view text, const Enum (&cases)[N]) {
    for (Enum value : cases)
        if (text == wireText(value)) return value;
    return std::nullopt;
}

}  // namespace

bool operator==(const Node& a, const Node& b) {
    return a.ref == b.ref && a.depth == b.depth && a.identity == b.identity && sameOptionalText(a.value, b.value) &&
           a.enabled == b.enabled && a.focused == b.focused && a.secure == b.secure && sameTextLists(a.actions, b.actions);
}

bool operator==(const ReadResult& a, const ReadResult& b) {
    return a.window == b.window && a.scope == b.scope && a.rootRef == b.rootRef && a.nodes == b.nodes &&
           a.truncated == b.truncated;
}

bool operator==(const Target& a, const Target& b) {
    return a.ref == b.ref && a.state == b.state && a.pid == b.pid && a.window == b.window && a.identity == b.identity &&
           sameTextLists(a.ancestors, b.ancestors) && sameTextLists(a.actions, b.actions) && a.secure == b.secure;
}

const char* wireText(ReadScope scope) {
    switch (scope) {
        case ReadScope::window: return "window";
        case ReadScope::sheet: return "sheet";
        case ReadScope::menu: return "menu";
        case ReadScope::ref: return "ref";
    }
    return "";
}

std::optional<ReadScope> readScopeFrom(std::string_view text) {
    static constexpr ReadScope cases[] = {ReadScope::window, ReadScope::sheet, ReadScope::menu, ReadScope::ref};
    return fromWire(text, cases);
}

const char* wireText(TargetState state) {
    switch (state) {
        case TargetState::alive: return "alive";
        case TargetState::gone: return "gone";
        case TargetState::refound: return "refound";
    }
    return "";
}

std::optional<TargetState> targetStateFrom(std::string_view text) {
    static constexpr TargetState cases[] = {TargetState::alive, TargetState::gone, TargetState::refound};
    return fromWire(text, cases);
}

const char* wireText(ErrorCode code) {
    switch (code) {
        case ErrorCode::notTrusted: return "not_trusted";
        case ErrorCode::noApp: return "no_app";
        case ErrorCode::noWindow: return "no_window";
        case ErrorCode::gone: return "gone";
        case ErrorCode::changed: return "changed";
        case ErrorCode::notPressable: return "not_pressable";
        case ErrorCode::notFound: return "not_found";
        case ErrorCode::axFailed: return "ax_failed";
        case ErrorCode::invalid: return "invalid";
    }
    return "";
}

std::optional<ErrorCode> errorCodeFrom(std::string_view text) {
    static constexpr ErrorCode cases[] = {ErrorCode::notTrusted, ErrorCode::noApp,   ErrorCode::noWindow,
                                          ErrorCode::gone,       ErrorCode::changed, ErrorCode::notPressable,
                                          ErrorCode::notFound,   ErrorCode::axFailed, ErrorCode::invalid};
    return fromWire(text, cases);
}

Json toJson(const Node& node) {
    Json object = Json::object();
    writeIdentityMembers(node.identity, object);
    object["ref"] = node.ref;
    object["depth"] = node.depth;
    object["value"] = optionalJson(node.value);
    object["enabled"] = node.enabled;
    object["focused"] = node.focused;
    object["secure"] = node.secure;
    object["actions"] = stringArray(node.actions);
    return object;
}

Json toJson(const ReadResult& result) {
    Json object = Json::object();
    object["window"] = toJson(result.window);
    object["scope"] = wireText(result.scope);
    object["rootRef"] = result.rootRef;
    Json nodes = Json::array();
    for (const Node& node : result.nodes) nodes.push_back(toJson(node));
    object["nodes"] = std::move(nodes);
    object["truncated"] = result.truncated;
    return object;
}

Json toJson(const Target& target) {
    Json object = Json::object();
    object["ref"] = target.ref;
    object["state"] = wireText(target.state);
    object["pid"] = target.pid;
    object["window"] = target.window ? toJson(*target.window) : Json(nullptr);
    object["identity"] = toJson(target.identity);
    object["ancestors"] = stringArray(target.ancestors);
    object["actions"] = stringArray(target.actions);
    object["secure"] = target.secure;
    return object;
}

Json toJson(const OpResult& result) {
    struct Writer {
        Json operator()(const OpResult::Status& c) const { return toJson(c.status); }
        Json operator()(const OpResult::Trusted& c) const { return Json{{"trusted", c.trusted}}; }
        Json operator()(const OpResult::Apps& c) const {
            Json apps = Json::array();
            for (const AppEntry& entry : c.apps) apps.push_back(toJson(entry));
            return Json{{"apps", std::move(apps)}};
        }
        Json operator()(const OpResult::Read& c) const { return toJson(c.read); }
        Json operator()(const OpResult::Targeted& c) const { return toJson(c.target); }
        Json operator()(const OpResult::Focused& c) const { return c.target ? toJson(*c.target) : Json(nullptr); }
        Json operator()(const OpResult::Pid& c) const { return Json{{"pid", c.pid}}; }
        Json operator()(const OpResult::Done&) const { return Json{{"done", true}}; }
    };
    return std::visit(Writer{}, result.value);
}

}  // namespace orvik::mac
